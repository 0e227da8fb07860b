/*
 * Reads, replaces and sets aside one text file in the hub data folder, through the platform's file
 * operations. Each operation looks up the folder itself and hands failures up as text; no state is
 * kept between calls. Text is checked for UTF-8 when read, not when written. An unusable file has
 * to be set aside before the next write, which would replace it.
 */
#include "host/state_store.h"

#include <chrono>
#include <iostream>
#include <utility>

#include "base/time.h"
#include "base/unicode_text.h"
#include "host/state_file.h"

namespace kl::host {

namespace {

// "20260608T113704.000Z": the moment in UTC, in a form every file system takes in a name.
std::string fileNameTime() {
    std::string text = isoTimestamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
    // Windows does not allow colons in file names; the hyphens go too, which keeps the time in one
    // piece before a "-2" suffix.
    std::erase_if(text, [](char c) { return c == '-' || c == ':'; });
    return text;
}

}  // namespace

DiagnosticSink standardErrorSink() {
    return [](std::string_view line) { std::cerr << line << std::endl; };
}

Result<std::optional<std::string>, std::string> readLocalState(const Environment& env) {
    auto folder = hubDataFolder(env);
    if (!folder) {
        return fail(folder.error());
    }
    auto text = state_file::readWhole(*folder / kLocalStateFileName);
    if (!text) {
        return fail(std::move(text).error());
    }
    // A missing file skips the check and comes back as nullopt, while an empty file comes back as
    // an empty string.
    if (text->has_value() && !isValidUtf8(**text)) {
        return fail(std::string(kNotUtf8));
    }
    return std::move(text).value();
}

Status<std::string> writeLocalState(std::string_view payload, const Environment& env,
                                    const DiagnosticSink& warn) {
    // Exactly 1048576 bytes still pass; one more is refused before any folder is created.
    if (payload.size() > kLocalStateLimitBytes) {
        return fail(std::string(kLocalStateTooLarge));
    }
    auto folder = hubDataFolder(env);
    if (!folder) {
        return fail(folder.error());
    }
    if (auto created = state_file::createFolders(*folder); !created) {
        return created;
    }
    auto replaced = state_file::replaceWhole(*folder / kLocalStateFileName, payload);
    if (!replaced) {
        return fail(std::move(replaced).error());
    }
    // The new text is in place: a flush that failed afterwards is no reason to report the
    // write as failed (the interface would then keep a second copy that a later start could
    // take for the newer one).
    if (replaced->has_value() && warn) {
        // An empty sink is allowed and drops the warning; calling it would throw.
        warn(joinText({"Kitelane Hub 本地状态已写入，但无法将所在文件夹刷新到磁盘：", **replaced}));
    }
    return Ok{};
}

Result<std::optional<std::filesystem::path>, std::string> setAsideLocalState(
    const Environment& env) {
    auto folder = hubDataFolder(env);
    if (!folder) {
        return fail(folder.error());
    }
    std::filesystem::path file = *folder / kLocalStateFileName;
    auto present = state_file::exists(file);
    if (!present) {
        return fail(std::move(present).error());
    }
    if (!*present) {
        return std::optional<std::filesystem::path>{};
    }
    // The time is taken once, so all the names tried below share it and differ only in their
    // suffix.
    const std::string base = std::string(kSetAsideNamePrefix) + fileNameTime();
    for (int serial = 1; serial < 1000; ++serial) {
        std::filesystem::path kept =
            *folder / (serial == 1 ? base : base + "-" + std::to_string(serial));
        auto taken = state_file::exists(kept);
        if (!taken) {
            return fail(std::move(taken).error());
        }
        // A rename on POSIX silently replaces what is at the target, so a name in use is passed
        // over to keep the earlier file.
        if (*taken) {
            continue;
        }
        if (auto moved = state_file::moveAside(file, kept); !moved) {
            return fail(std::move(moved).error());
        }
        return std::optional<std::filesystem::path>(std::move(kept));
    }
    // Reached when the plain name and the suffixes -2 to -999 are all taken; the state file has
    // not been moved.
    return fail(std::string("no free name to keep the state file under"));
}

}  // namespace kl::host
