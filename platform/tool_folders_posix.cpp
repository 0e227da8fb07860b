/*
 * Stores tool packages on disk: DownloadFile receives the bytes, placePackage fills a staging
 * folder beside the tool's current version and renames it into place, and rollBackTool swaps the
 * kept version back. Progress is recorded in folder names alone, so after a crash
 * repairInterruptedPlacements can tell from the staging, aside and rollback names what was under
 * way and finish or undo it. That repair deletes staging folders it finds, so it must run while no
 * placement or rollback is in progress. Most steps are single renames inside one tool folder,
 * which keeps them on one file system and leaves a whole version under each lasting name.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.h"
#include "platform/data_file_posix.h"
#include "platform/tool_folders.h"

namespace kl {

namespace {

namespace fs = std::filesystem;

// The result is a view into the caller's text and must not outlive it. Text of nothing but white
// space gives an empty view, which isPlainRelativePath then refuses.
std::string_view trimmedEntry(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    // For " a b " the first kept character is at 1 and the last at 3, so the length is 3 - 1 + 1 =
    // 3 and the result "a b": inner spaces stay.
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The failure text of the errno value `error` (the current one unless given).
std::string errnoText(std::string_view what, const fs::path& path, int error = errno) {
    // The default argument reads errno at the moment of the call, so callers that must clean up
    // build the text first and close, unlink or rename afterwards.
    return posix::errnoText(what, path, error);
}

// Creates `folder` (and its parents) when missing, private to the user; fails when it exists
// as anything but a real folder, so that no symbolic link can redirect what is written below
// it.
Status<std::string> ensureRealFolder(const fs::path& folder) {
    int made = posix::createPrivateFolders(folder);
    if (made == EEXIST) {
        return fail(folder.string() + " is not a folder");
    }
    if (made != 0) {
        return fail(errnoText("cannot create", folder, made));
    }
    // Asked without following links, so a link that leads to a folder is refused here although it
    // could be used like one.
    std::error_code error;
    fs::file_status status = fs::symlink_status(folder, error);
    if (error || status.type() != fs::file_type::directory) {
        return fail(folder.string() + " is not a folder");
    }
    return Ok{};
}

// An aside folder carries both marks, as in ".staging-Ab12Cd.previous": the prefix puts it among
// the folders to sweep, the suffix tells that it holds a complete old version worth putting back.
constexpr std::string_view kStagingPrefix = ".staging-";
constexpr std::string_view kPreviousSuffix = ".previous";
constexpr std::string_view kRollbackPrefix = ".rollback-";

// Shared by the whole process. When set, exchangeFolders answers Unsupported, so the paths with
// two renames also run where an exchange would work.
std::atomic<bool> exchangeDisabled{false};

// Describes a link itself, not its target. A lookup that fails for another reason than absence
// gives a type that is neither not_found nor directory, so an error is not mistaken for a free
// name.
fs::file_type typeOf(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type();
}

// Unsupported sends the caller to the way with separate renames. Failed leaves errno set for the
// caller's message, so it must be read before any other system call.
enum class Exchange { Done, Unsupported, Failed };

// Exchanges two existing folders in one rename, where the system and file system can.
Exchange exchangeFolders(const fs::path& a, const fs::path& b) {
    if (exchangeDisabled.load()) {
        return Exchange::Unsupported;
    }
#ifdef RENAME_EXCHANGE
    // Both names must exist. Each is occupied at every moment, and afterwards `a` holds what `b`
    // held and the reverse.
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
        return Exchange::Done;
    }
    // EINVAL comes from a file system that does not know the flag, ENOSYS from a kernel without
    // the call. Other errors would meet separate renames as well, so they are reported.
    return errno == EINVAL || errno == ENOSYS ? Exchange::Unsupported : Exchange::Failed;
#else
    (void)a;
    (void)b;
    return Exchange::Unsupported;
#endif
}

// The package digest of the receipt in a version folder: 64 lower-case hexadecimal digits, or
// nullopt when there is no readable receipt with one.
std::optional<std::string> receiptDigest(const fs::path& versionFolder) {
    // A link, a folder, a file over 64 KiB or one that cannot be read has no digest.
    auto text = posix::readRegularFile(versionFolder / std::string(kInstallReceiptFile), 64 * 1024);
    // Both the outer result and the value inside it must be set before `**text` may be read.
    if (!text || !*text) {
        return std::nullopt;
    }
    Result<Json, std::string> parsed = parseJson(**text);
    if (!parsed) {
        return std::nullopt;
    }
    std::optional<std::string> digest = jsonString(*parsed, "packageSha256");
    // The digest becomes part of a folder name in rollBackTool and is later compared with that
    // name, so the strict form keeps separators out and makes the comparison exact.
    if (!digest || digest->size() != 64 ||
        digest->find_first_not_of("0123456789abcdef") != std::string::npos) {
        return std::nullopt;
    }
    return digest;
}

// Takes a folder out of the way in one rename (to a staging name the next start sweeps) and
// then removes it, so that a crash never leaves half of it under its own name.
Status<std::string> removeAtomically(const fs::path& folder, const fs::path& toolFolder) {
    // A folder that is already gone counts as success, so placePackage can call this for a tool
    // without a kept version.
    if (typeOf(folder) == fs::file_type::not_found) {
        return Ok{};
    }
    // mkdtemp replaces the six X in the string itself, which therefore has to be writable and
    // afterwards holds the real name.
    std::string pattern = (toolFolder / (std::string(kStagingPrefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return fail(errnoText("cannot create a staging folder in", toolFolder));
    }
    // A rename may replace an empty folder with another folder, so the one just made serves to
    // reserve a unique name. If `folder` is not a folder, the rename fails and nothing is removed.
    if (::rename(folder.c_str(), pattern.c_str()) != 0) {
        std::string text = errnoText("cannot move away", folder);
        ::rmdir(pattern.c_str());
        return fail(std::move(text));
    }
    std::error_code error;
    // The error is dropped on purpose: the old name is free by now, and what remains has a staging
    // name that the next repair deletes.
    fs::remove_all(pattern, error);
    return Ok{};
}

// The staging folder sits inside the tool folder so that it can later be renamed to `current`.
// mkdtemp makes it accessible to its owner alone, and the mode is widened because this very folder
// becomes the installed version.
Result<fs::path, std::string> makeStagingFolder(const fs::path& toolFolder) {
    std::string pattern = (toolFolder / (std::string(kStagingPrefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return fail(errnoText("cannot create a staging folder in", toolFolder));
    }
    ::chmod(pattern.c_str(), 0755);
    return fs::path(pattern);
}

// Gives the package file a second name in place (its download name goes with its owner),
// copying when the two folders are on different file systems or links are not supported.
Status<std::string> linkOrCopy(const fs::path& from, const fs::path& to) {
    // Both names then share one inode: no bytes are copied, and the mode that fillStaging sets
    // afterwards applies to the package file too.
    if (::link(from.c_str(), to.c_str()) == 0) {
        return Ok{};
    }
    // Only errors that say a link is not possible here lead to a copy. An existing target, for
    // one, gives EEXIST and is reported.
    if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != ENOTSUP) {
        return fail(errnoText("cannot put the package at", to));
    }
    std::error_code error;
    // Without options copy_file refuses an existing target, so the copy overwrites as little as
    // the link does.
    fs::copy_file(from, to, error);
    if (error) {
        return fail("cannot copy the package to " + to.string() + ": " + error.message());
    }
    return Ok{};
}

// Makes `staging` the tool's `current` folder. With an existing `current` the two are
// exchanged in one step, so there is never a moment without a complete version; the old
// version then sits at `staging` for the caller to remove.
Status<std::string> swapIn(const fs::path& staging, const fs::path& current) {
    std::error_code error;
    // Only a definite not_found takes the plain rename. A link named `current`, even one leading
    // nowhere, counts as existing.
    bool exists = fs::symlink_status(current, error).type() != fs::file_type::not_found;
    if (!exists) {
        if (::rename(staging.c_str(), current.c_str()) != 0) {
            return fail(errnoText("cannot move the new version to", current));
        }
        return Ok{};
    }
    switch (exchangeFolders(staging, current)) {
        case Exchange::Done:
            return Ok{};
        case Exchange::Failed:
            return fail(errnoText("cannot swap in the new version at", current));
        case Exchange::Unsupported:
            break;
    }
    // No exchange on this file system: move the old version aside, then the new one in, and
    // put the old one back if the second step fails.
    fs::path aside = staging;
    aside += kPreviousSuffix;
    if (::rename(current.c_str(), aside.c_str()) != 0) {
        return fail(errnoText("cannot move the previous version away from", current));
    }
    // Until this rename is done `current` is missing. A crash at this point is healed at the next
    // repair, which moves the aside folder back.
    if (::rename(staging.c_str(), current.c_str()) != 0) {
        // The text is made before the old version is moved back, because that rename may change
        // errno.
        std::string text = errnoText("cannot move the new version to", current);
        ::rename(aside.c_str(), current.c_str());
        return fail(std::move(text));
    }
    // The staging name is free again, so the old version moves there and the caller finds the same
    // layout as after an exchange. If that fails the old version is deleted and the swap still
    // counts as done, since the new version is in place.
    if (::rename(aside.c_str(), staging.c_str()) != 0) {
        fs::remove_all(aside, error);
    }
    return Ok{};
}

// An archive is unpacked and must contain the entry; any other package is itself the program and
// is put at the entry's path. With the entry "bin/tool" such a package becomes "bin/tool" inside
// the staging folder. On failure the folder may be partly filled, and placePackage removes it.
Status<std::string> fillStaging(const fs::path& staging, const fs::path& package,
                                std::string_view entry, const ArchiveLimits& limits) {
    Result<PackageFormat, std::string> format = detectPackageFormat(package);
    if (!format) {
        return fail(std::move(format).error());
    }
    if (*format != PackageFormat::Other) {
        if (Status<std::string> extracted = extractArchive(package, staging, limits); !extracted) {
            return extracted;
        }
        std::error_code error;
        // The entry has to be a regular file in its own right; a link is refused even when it
        // leads to one.
        if (fs::symlink_status(staging / entry, error).type() != fs::file_type::regular) {
            return fail("the package holds no file " + std::string(entry));
        }
        return Ok{};
    }
    fs::path target = staging / entry;
    std::error_code error;
    // For an entry without a folder part the parent is the staging folder itself, which exists,
    // and that is not an error.
    fs::create_directories(target.parent_path(), error);
    if (error) {
        return fail("cannot create " + target.parent_path().string() + ": " + error.message());
    }
    if (Status<std::string> linked = linkOrCopy(package, target); !linked) {
        return linked;
    }
    // DownloadFile creates its files with mode 0600, which a link carries over, so the right to
    // execute has to be added.
    if (::chmod(target.c_str(), 0755) != 0) {
        return fail(errnoText("cannot make executable", target));
    }
    return Ok{};
}

// Writes the receipt into the staging folder: anything the package put there under the
// receipt's name goes first, and the new file is never reached through a link.
Status<std::string> writeReceipt(const fs::path& staging, std::string_view receipt) {
    fs::path target = staging / std::string(kInstallReceiptFile);
    std::error_code error;
    fs::file_type type = fs::symlink_status(target, error).type();
    if (type == fs::file_type::directory) {
        return fail("the package holds a folder named " + std::string(kInstallReceiptFile));
    }
    // unlink removes a link itself and leaves its target alone.
    if (type != fs::file_type::not_found && ::unlink(target.c_str()) != 0) {
        return fail(errnoText("cannot replace", target));
    }
    // O_EXCL makes the call fail if the name exists in any form, so the descriptor belongs to a
    // file created here.
    posix::FileDescriptor fd(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        return fail(errnoText("cannot create", target));
    }
    int written = posix::writeAll(fd.get(), receipt);
    // The receipt is flushed before the folder is renamed into place, because the kept-version and
    // rollback decisions later depend on its content.
    if (written == 0 && ::fsync(fd.get()) != 0) {
        written = errno;
    }
    // The file is closed in either case, but the result of closing counts only when nothing failed
    // earlier, so the first error is the one reported.
    if (int closed = fd.close(); written == 0) {
        written = closed;
    }
    if (written != 0) {
        return fail(errnoText("cannot write", target, written));
    }
    return Ok{};
}

// A `.rollback-<digest>` folder is what a rollback left: if `current` carries that digest the
// exchange happened and the folder holds the version the rollback replaced; otherwise it is
// still the kept version.
void finishInterruptedRollbacks(const fs::path& toolFolder) {
    // repairInterruptedPlacements calls this after it has put a missing `current` back. In the
    // other order the pending version would take the empty place instead of returning to the kept
    // one.
    std::error_code error;
    // The names are collected first because the second loop renames and deletes entries of the
    // folder being listed.
    std::vector<fs::path> pending;
    for (const fs::directory_entry& entry : fs::directory_iterator(toolFolder, error)) {
        if (entry.path().filename().string().starts_with(kRollbackPrefix)) {
            pending.push_back(entry.path());
        }
    }
    fs::path current = toolFolder / kCurrentVersionFolder;
    fs::path kept = toolFolder / kPreviousVersionFolder;
    for (const fs::path& path : pending) {
        std::string digest = path.filename().string().substr(kRollbackPrefix.size());
        // Only a real folder can hold a version. For a link, the link alone is removed.
        if (typeOf(path) != fs::file_type::directory) {
            fs::remove(path, error);
            continue;
        }
        // With no `current` at all the pending version fills that place, so that the tool has a
        // version again.
        if (typeOf(current) == fs::file_type::not_found) {
            ::rename(path.c_str(), current.c_str());
            continue;
        }
        // If `current` has the digest from the name, the exchange was done and the pending folder
        // is the replaced version, so it goes. If it has another digest or no readable receipt,
        // the folder becomes the kept version again, unless a kept one already exists.
        std::optional<std::string> inPlace = receiptDigest(current);
        if (inPlace && *inPlace == digest) {
            fs::remove_all(path, error);
        } else if (typeOf(kept) == fs::file_type::not_found) {
            ::rename(path.c_str(), kept.c_str());
        } else {
            fs::remove_all(path, error);
        }
    }
}

}  // namespace

// Guards ids that become one path component. "." and ".." are refused because they would name the
// parent folder itself or the one above it.
bool isPlainFolderName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    // The length is given explicitly because the fourth character is a NUL, at which a plain
    // literal would end. Both kinds of slash and the colon are refused on every platform.
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// Accepts paths such as "bin/tool" that stay below the folder they are joined to. Without this
// check an absolute path would replace the staging folder when joined with `/`.
bool isPlainRelativePath(std::string_view path) {
    // The test of the second character refuses drive forms such as "C:tool", which do not start
    // with a slash.
    if (path.empty() || path.starts_with('/') || path.starts_with('\\') ||
        path.find('\0') != std::string_view::npos || (path.size() >= 2 && path[1] == ':')) {
        return false;
    }
    std::size_t start = 0;
    // The loop runs one past the last character so that the final component is checked too. In
    // "a/../b" the slash at 4 closes the component that starts at 2, which is ".." and is refused;
    // "a..b" passes because whole components are compared.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            if (path.substr(start, i - start) == "..") {
                return false;
            }
            start = i + 1;
        }
    }
    return true;
}

// Joins names without checking them. A caller that works on the disk has to pass `toolId` through
// isPlainFolderName first, or a separator in it would lead elsewhere.
fs::path installedToolFolder(const fs::path& dataFolder, std::string_view toolId) {
    return dataFolder / kInstalledToolsFolder / fs::path(std::string(toolId));
}

// Makes a download file for one use: the `false` given to the constructor means not kept, so the
// destructor deletes it. Its "package-" prefix lets removeLeftoverDownloads find it when a crash
// kept the destructor from running.
Result<std::shared_ptr<DownloadFile>, std::string> DownloadFile::create(
    const fs::path& dataFolder) {
    if (dataFolder.empty()) {
        return fail(std::string("the hub data folder is unknown"));
    }
    fs::path folder = dataFolder / kDownloadsFolder;
    if (Status<std::string> made = ensureRealFolder(folder); !made) {
        return fail(std::move(made).error());
    }
    posix::makeFolderPrivate(dataFolder);
    posix::makeFolderPrivate(folder);
    std::string pattern = (folder / "package-XXXXXX").string();
    // The chosen name is written back into `pattern`, so the path must be taken from it after this
    // call.
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        return fail(errnoText("cannot create a download file in", folder));
    }
    return std::shared_ptr<DownloadFile>(new DownloadFile(fs::path(pattern), fd, false));
}

namespace {

fs::path partialFolder(const fs::path& dataFolder) {
    return dataFolder / kDownloadsFolder / kPartialDownloadsFolder;
}

// The bytes and their description are a pair that differs only in the extension.
// partialDownloadTools gets the tool id back by cutting that extension off.
fs::path partialBytesPath(const fs::path& dataFolder, std::string_view toolId) {
    return partialFolder(dataFolder) / (std::string(toolId) + ".part");
}

fs::path partialInfoPath(const fs::path& dataFolder, std::string_view toolId) {
    return partialFolder(dataFolder) / (std::string(toolId) + ".json");
}

}  // namespace

// Opens the tool's lasting partial file, ready to write after the first `keepBytes` bytes; 0
// starts afresh. The file outlives the object and goes through removePartialDownload. `keepBytes`
// should not exceed what is on disk, since lengthening a file fills the gap with zero bytes.
Result<std::shared_ptr<DownloadFile>, std::string> DownloadFile::openKept(
    const fs::path& dataFolder, std::string_view toolId, std::uint64_t keepBytes) {
    if (dataFolder.empty()) {
        return fail(std::string("the hub data folder is unknown"));
    }
    if (!isPlainFolderName(toolId)) {
        return fail("a tool id must be a plain name: " + std::string(toolId));
    }
    fs::path folder = partialFolder(dataFolder);
    if (Status<std::string> made = ensureRealFolder(folder); !made) {
        return fail(std::move(made).error());
    }
    posix::makeFolderPrivate(dataFolder);
    posix::makeFolderPrivate(dataFolder / kDownloadsFolder);
    posix::makeFolderPrivate(folder);
    fs::path path = partialBytesPath(dataFolder, toolId);
    // O_TRUNC is left out because the bytes already there are what a resumed download builds on.
    // O_NOFOLLOW makes a link under this name an error.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return fail(errnoText("cannot open", path));
    }
    // Cut only a file that is longer or shorter than what is kept. ext4 treats a file cut to
    // nothing as one being rewritten in place and writes all of it to the disk when it is
    // closed: for a new 256 MiB download that was a synchronous flush on the thread that
    // closes it, the window's.
    struct stat status {};
    // A file of 1000 bytes with 600 to keep is cut to 600; with 1000 to keep, or a new file with
    // 0, its length is left alone. The seek is needed either way, as a freshly opened descriptor
    // stands at 0. When fstat fails the size is unknown, so the file is cut to be sure.
    const bool cut =
        ::fstat(fd, &status) != 0 || static_cast<std::uint64_t>(status.st_size) != keepBytes;
    if ((cut && ::ftruncate(fd, static_cast<off_t>(keepBytes)) != 0) ||
        ::lseek(fd, static_cast<off_t>(keepBytes), SEEK_SET) < 0) {
        std::string text = errnoText("cannot prepare", path);
        ::close(fd);
        return fail(std::move(text));
    }
    return std::shared_ptr<DownloadFile>(new DownloadFile(std::move(path), fd, true));
}

// After close() the descriptor is -1 and is not closed again here.
DownloadFile::~DownloadFile() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    // Only this name is removed. Where linkOrCopy made a second link, the installed file keeps the
    // data.
    if (!m_kept) {
        ::unlink(m_path.c_str());
    }
}

// Needs a file that is still open; after close() the descriptor is -1 and the call fails. The seek
// belongs to the cut: cutting does not move the write position, and the next write would leave a
// gap of zeros before it.
Status<std::string> DownloadFile::restart() {
    if (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) < 0) {
        return fail(errnoText("cannot empty", m_path));
    }
    return Ok{};
}

// Writes go on from the current position, so calls must come in the order of the bytes. After a
// failure part of `bytes` may already be in the file.
Status<std::string> DownloadFile::write(std::string_view bytes) {
    if (int error = posix::writeAll(m_fd, bytes); error != 0) {
        return fail(errnoText("cannot write", m_path, error));
    }
    return Ok{};
}

// A second call does nothing and succeeds. The first may still report an error that earlier writes
// did not show, so its result matters before the file is used as a package.
Status<std::string> DownloadFile::close() {
    if (m_fd < 0) {
        return Ok{};
    }
    // The member is cleared before closing, so even a failed close is not repeated by the
    // destructor, when the number might already belong to another file.
    int fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0) {
        return fail(errnoText("cannot finish", m_path));
    }
    return Ok{};
}

// A partial download counts only when both its files can be read and the description is a JSON
// object; otherwise the answer is nullopt and there is nothing to resume.
std::optional<PartialDownload> readPartialDownload(const fs::path& dataFolder,
                                                   std::string_view toolId) {
    if (dataFolder.empty() || !isPlainFolderName(toolId)) {
        return std::nullopt;
    }
    std::error_code error;
    fs::path bytes = partialBytesPath(dataFolder, toolId);
    if (fs::symlink_status(bytes, error).type() != fs::file_type::regular) {
        return std::nullopt;
    }
    std::uintmax_t size = fs::file_size(bytes, error);
    if (error) {
        return std::nullopt;
    }
    std::ifstream in(partialInfoPath(dataFolder, toolId), std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    Result<Json, std::string> parsed = parseJson(text.str());
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    PartialDownload partial;
    // A value that cannot be had from the description becomes empty instead of making the whole
    // partial download unusable.
    partial.info.url = jsonString(*parsed, "url").value_or("");
    partial.info.version = jsonString(*parsed, "version").value_or("");
    partial.info.sha256 = jsonString(*parsed, "sha256").value_or("");
    partial.info.etag = jsonString(*parsed, "etag").value_or("");
    partial.info.lastModified = jsonString(*parsed, "lastModified").value_or("");
    // The size comes from the file on disk, not from the description, so it matches what openKept
    // can really keep.
    partial.bytes = size;
    return partial;
}

// The text goes to a ".json.new" file that is then renamed over the old one, so a reader finds
// either the old description or the new one, not a half-written mix.
Status<std::string> writePartialDownloadInfo(const fs::path& dataFolder, std::string_view toolId,
                                             const PartialDownloadInfo& info) {
    if (dataFolder.empty() || !isPlainFolderName(toolId)) {
        return fail(std::string("no place for the download's description"));
    }
    if (Status<std::string> made = ensureRealFolder(partialFolder(dataFolder)); !made) {
        return made;
    }
    Json document{{"url", info.url},
                  {"version", info.version},
                  {"sha256", info.sha256},
                  {"etag", info.etag},
                  {"lastModified", info.lastModified}};
    std::string text = toJsonText(document);
    fs::path target = partialInfoPath(dataFolder, toolId);
    fs::path temporary = target;
    temporary += ".new";
    // O_TRUNC clears what a crash may have left under the temporary name.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return fail(errnoText("cannot create", temporary));
    }
    // One write may take only part of the text. If 200 of 300 bytes are taken, the view moves on
    // by 200 and the next call offers the last 100. An interrupted call is simply repeated.
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t done = ::write(fd, rest.data(), rest.size());
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done < 0) {
            std::string failure = errnoText("cannot write", temporary);
            ::close(fd);
            ::unlink(temporary.c_str());
            return fail(std::move(failure));
        }
        rest.remove_prefix(static_cast<std::size_t>(done));
    }
    ::close(fd);
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        std::string failure = errnoText("cannot replace", target);
        ::unlink(temporary.c_str());
        return fail(std::move(failure));
    }
    return Ok{};
}

// The results of the removals are not looked at, so a file that is already gone does no harm. An
// id that is not a plain name is ignored, which keeps the deletions inside the partial folder.
void removePartialDownload(const fs::path& dataFolder, std::string_view toolId) {
    if (dataFolder.empty() || !isPlainFolderName(toolId)) {
        return;
    }
    ::unlink(partialBytesPath(dataFolder, toolId).c_str());
    ::unlink(partialInfoPath(dataFolder, toolId).c_str());
    // The folder goes with the last kept download (removing a folder that is not empty fails).
    ::rmdir(partialFolder(dataFolder).c_str());
}

// Lists ids that have either file of the pair, so a description without bytes is found too and can
// be cleaned up.
std::vector<std::string> partialDownloadTools(const fs::path& dataFolder) {
    std::vector<std::string> tools;
    if (dataFolder.empty()) {
        return tools;
    }
    std::error_code error;
    fs::path folder = partialFolder(dataFolder);
    if (fs::symlink_status(folder, error).type() != fs::file_type::directory) {
        return tools;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        fs::path name = entry.path().filename();
        std::string extension = name.extension().string();
        if (extension == ".part" || extension == ".json") {
            tools.push_back(name.stem().string());
        }
    }
    // A tool with both files appears twice, and unique drops only neighbours, so sorting comes
    // first: a, b, a becomes a, a, b and then a, b.
    std::sort(tools.begin(), tools.end());
    tools.erase(std::unique(tools.begin(), tools.end()), tools.end());
    return tools;
}

// Works from a finished list, so deleting files does not disturb the listing of the folder.
void removeStalePartialDownloads(const fs::path& dataFolder, std::chrono::seconds maxAge) {
    const auto now = fs::file_time_type::clock::now();
    for (const std::string& toolId : partialDownloadTools(dataFolder)) {
        std::error_code error;
        fs::path bytes = partialBytesPath(dataFolder, toolId);
        // The age is that of the bytes, which change with each write; the description's time
        // stands in when there are no bytes.
        fs::file_time_type written = fs::last_write_time(bytes, error);
        if (error) {
            written = fs::last_write_time(partialInfoPath(dataFolder, toolId), error);
        }
        // A download exactly `maxAge` old stays, and so does one whose time lies in the future.
        // One with neither time readable goes.
        if (error || now - written > maxAge) {
            removePartialDownload(dataFolder, toolId);
        }
    }
}

// Deletes every "package-" file, including one still being written, so it belongs before new
// downloads start. The partial downloads live in a subfolder with another name and stay.
void removeLeftoverDownloads(const fs::path& dataFolder) {
    if (dataFolder.empty()) {
        return;
    }
    std::error_code error;
    fs::path folder = dataFolder / kDownloadsFolder;
    if (fs::symlink_status(folder, error).type() != fs::file_type::directory) {
        return;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().filename().string().starts_with("package-")) {
            fs::remove(entry.path(), error);
        }
    }
}

// Returns the ids of the tools whose old version was put back as `current`. Errors on one entry
// are passed over so that the others still get repaired.
std::vector<std::string> repairInterruptedPlacements(const fs::path& dataFolder) {
    std::vector<std::string> restored;
    if (dataFolder.empty()) {
        return restored;
    }
    std::error_code error;
    fs::path parent = dataFolder / kInstalledToolsFolder;
    if (fs::symlink_status(parent, error).type() != fs::file_type::directory) {
        return restored;
    }
    for (const fs::directory_entry& tool : fs::directory_iterator(parent, error)) {
        if (fs::symlink_status(tool.path(), error).type() != fs::file_type::directory) {
            continue;
        }
        // `staging` takes everything to be deleted, `previous` the part of it that can be put
        // back. Both are filled before anything changes in the folder.
        std::vector<fs::path> staging;
        std::vector<fs::path> previous;
        for (const fs::directory_entry& entry : fs::directory_iterator(tool.path(), error)) {
            std::string name = entry.path().filename().string();
            if (!name.starts_with(kStagingPrefix)) {
                continue;
            }
            staging.push_back(entry.path());
            if (name.ends_with(kPreviousSuffix) &&
                fs::symlink_status(entry.path(), error).type() == fs::file_type::directory) {
                previous.push_back(entry.path());
            }
        }
        // Only the swap without an exchanging rename moves the old version aside, and only
        // between its two renames is `current` missing: the aside folder is a complete
        // version, the one the state still records as installed.
        fs::path current = tool.path() / kCurrentVersionFolder;
        if (fs::symlink_status(current, error).type() == fs::file_type::not_found &&
            !previous.empty()) {
            // Should several aside folders exist, the last by name is taken, which makes the
            // choice repeatable; the rest are swept below.
            std::sort(previous.begin(), previous.end());
            if (::rename(previous.back().c_str(), current.c_str()) == 0) {
                restored.push_back(tool.path().filename().string());
            }
        }
        // By now `current` is back if it could be, so the digest comparison inside sees the
        // version that was really installed.
        finishInterruptedRollbacks(tool.path());
        for (const fs::path& path : staging) {
            fs::remove_all(path, error);  // no-op for the one put back as `current`
        }
    }
    return restored;
}

// Checks the arguments, fills staging, adds the receipt, drops the kept version, swaps, and then
// keeps or removes the old version. Up to the swap a failure leaves `current` untouched. An empty
// `receipt` means that none is written.
Status<std::string> placePackage(const fs::path& dataFolder, std::string_view toolId,
                                 const fs::path& package, std::string_view entryCommand,
                                 const ArchiveLimits& limits, std::string_view receipt) {
    std::string_view entry = trimmedEntry(entryCommand);
    if (dataFolder.empty()) {
        return fail(std::string("the hub data folder is unknown"));
    }
    if (!isPlainFolderName(toolId)) {
        return fail("the tool id \"" + std::string(toolId) + "\" cannot name a folder");
    }
    if (!isPlainRelativePath(entry)) {
        return fail("the entry command \"" + std::string(entryCommand) +
                    "\" is not a plain relative path");
    }
    // writeReceipt removes whatever has the receipt's name, so such an entry would be replaced by
    // the receipt.
    if (!receipt.empty() && entry == kInstallReceiptFile) {
        return fail("the entry command \"" + std::string(entryCommand) +
                    "\" is the name of the hub's install receipt");
    }
    fs::path toolFolder = installedToolFolder(dataFolder, toolId);
    // Each level is checked before the one below it is created, so a link at the upper level is
    // noticed before anything is made through it.
    if (Status<std::string> made = ensureRealFolder(dataFolder / kInstalledToolsFolder); !made) {
        return made;
    }
    posix::makeFolderPrivate(dataFolder);
    if (Status<std::string> made = ensureRealFolder(toolFolder); !made) {
        return made;
    }
    Result<fs::path, std::string> staging = makeStagingFolder(toolFolder);
    if (!staging) {
        return fail(std::move(staging).error());
    }
    std::error_code error;
    // `placed` carries the first failure to the end: later steps are skipped, but the removal of
    // the staging folder is reached either way.
    Status<std::string> placed = fillStaging(*staging, package, entry, limits);
    if (placed && !receipt.empty()) {
        placed = writeReceipt(*staging, receipt);
    }
    // Only one version is kept, the one this placement replaces: the one kept before goes
    // first, so that no crash can leave a version two steps back as `previous`.
    fs::path kept = toolFolder / kPreviousVersionFolder;
    // Waits until the new version is complete, so a bad package does not cost the user the kept
    // version.
    if (placed) {
        placed = removeAtomically(kept, toolFolder);
    }
    if (placed) {
        // On a first install the staging folder itself becomes `current`. Nothing is then left
        // under its name, and the steps below find nothing to keep or remove.
        placed = swapIn(*staging, toolFolder / kCurrentVersionFolder);
    }
    // After the swap the staging folder holds the version that was replaced. One this hub
    // verified (it has a receipt) is kept; a crash just before this rename loses only the
    // kept version, which the next start sweeps away with the staging folders.
    if (placed && typeOf(*staging / std::string(kInstallReceiptFile)) == fs::file_type::regular) {
        ::rename(staging->c_str(), kept.c_str());
    }
    // Either the failed new version, or the previous one when it is not kept.
    fs::remove_all(*staging, error);
    // Speaks for the steps up to the swap. Failing to keep or to clean up the old version does not
    // turn a finished placement into an error.
    return placed;
}

fs::path keptVersionFolder(const fs::path& dataFolder, std::string_view toolId) {
    return installedToolFolder(dataFolder, toolId) / kPreviousVersionFolder;
}

// Adds up the sizes of regular files. Links are neither counted nor followed, and a missing folder
// gives 0. If the walk breaks off, the sum so far is returned, so take it as an estimate.
std::uint64_t folderBytes(const fs::path& folder) {
    std::uint64_t total = 0;
    std::error_code error;
    if (typeOf(folder) != fs::file_type::directory) {
        return 0;
    }
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (it->symlink_status(error).type() == fs::file_type::regular) {
            std::uintmax_t size = it->file_size(error);
            // A file whose size cannot be read is left out of the sum and the walk goes on.
            if (!error) {
                total += size;
            }
            error.clear();
        }
    }
    return total;
}

// folderBytes walks each kept version in full, so the cost grows with the number of files kept.
std::vector<KeptFolder> keptFolders(const fs::path& dataFolder) {
    std::vector<KeptFolder> kept;
    if (dataFolder.empty()) {
        return kept;
    }
    std::error_code error;
    fs::path parent = dataFolder / kInstalledToolsFolder;
    if (typeOf(parent) != fs::file_type::directory) {
        return kept;
    }
    for (const fs::directory_entry& tool : fs::directory_iterator(parent, error)) {
        fs::path folder = tool.path() / kPreviousVersionFolder;
        if (typeOf(tool.path()) == fs::file_type::directory &&
            typeOf(folder) == fs::file_type::directory) {
            kept.push_back({tool.path().filename().string(), folderBytes(folder)});
        }
    }
    // Folder listings come in no fixed order, so sorting gives callers the same order each time.
    std::sort(kept.begin(), kept.end(),
              [](const KeptFolder& a, const KeptFolder& b) { return a.toolId < b.toolId; });
    return kept;
}

namespace {

// The tool's folder when the data folder, the tool id and installed-tools are sound.
Result<fs::path, std::string> existingToolFolder(const fs::path& dataFolder,
                                                 std::string_view toolId) {
    if (dataFolder.empty()) {
        return fail(std::string("the hub data folder is unknown"));
    }
    if (!isPlainFolderName(toolId)) {
        return fail("the tool id \"" + std::string(toolId) + "\" cannot name a folder");
    }
    fs::path parent = dataFolder / kInstalledToolsFolder;
    if (typeOf(parent) != fs::file_type::directory) {
        return fail(parent.string() + " is not a folder");
    }
    // The tool's own folder is not checked and may be absent; callers test the version folders
    // they need.
    return installedToolFolder(dataFolder, toolId);
}

}  // namespace

// Moves the kept version to a name with its digest, swaps it with `current`, calls `inPlace` and
// then deletes the replaced version. Afterwards no version is kept, so a rollback cannot itself be
// rolled back.
Status<std::string> rollBackTool(const fs::path& dataFolder, std::string_view toolId,
                                 const std::function<void()>& inPlace) {
    Result<fs::path, std::string> toolFolder = existingToolFolder(dataFolder, toolId);
    if (!toolFolder) {
        return fail(std::move(toolFolder).error());
    }
    fs::path current = *toolFolder / kCurrentVersionFolder;
    fs::path kept = *toolFolder / kPreviousVersionFolder;
    if (typeOf(kept) != fs::file_type::directory) {
        return fail("no earlier version of " + std::string(toolId) + " is kept");
    }
    if (typeOf(current) != fs::file_type::directory) {
        return fail("no version of " + std::string(toolId) + " is in place");
    }
    // Without a digest the pending name could not tell the next start whether the swap had
    // happened, so the rollback is refused before anything moves.
    std::optional<std::string> digest = receiptDigest(kept);
    if (!digest) {
        return fail("the kept version of " + std::string(toolId) + " has no readable receipt");
    }
    fs::path pending = *toolFolder / (std::string(kRollbackPrefix) + *digest);
    std::error_code error;
    fs::remove_all(pending, error);  // only a crash of an earlier run could have left one
    if (::rename(kept.c_str(), pending.c_str()) != 0) {
        return fail(errnoText("cannot prepare the rollback of", kept));
    }
    // Right only while `pending` still holds the kept version; after a successful swap it would
    // keep the replaced one instead.
    auto undo = [&] { ::rename(pending.c_str(), kept.c_str()); };
    // After an exchange the old `current` sits at `pending`. The way with separate renames sets
    // this to the aside folder.
    fs::path replaced = pending;
    switch (exchangeFolders(pending, current)) {
        case Exchange::Done:
            break;
        case Exchange::Failed: {
            std::string text = errnoText("cannot swap the kept version in at", current);
            undo();
            return fail(std::move(text));
        }
        case Exchange::Unsupported: {
            // `current` moves aside under a name the next start puts back when it finds no
            // `current`; the kept version follows into its place.
            std::string pattern = (*toolFolder / (std::string(kStagingPrefix) + "XXXXXX")).string();
            // This empty folder only reserves a unique name. The old version goes to that name
            // plus ".previous", and the empty folder is removed on each way out.
            if (::mkdtemp(pattern.data()) == nullptr) {
                std::string text = errnoText("cannot create a staging folder in", *toolFolder);
                undo();
                return fail(std::move(text));
            }
            fs::path aside = pattern + std::string(kPreviousSuffix);
            if (::rename(current.c_str(), aside.c_str()) != 0) {
                std::string text = errnoText("cannot move away", current);
                ::rmdir(pattern.c_str());
                undo();
                return fail(std::move(text));
            }
            // A crash just before this leaves no `current`. The next repair moves the aside folder
            // back to it, and the pending version, having another digest, returns to the kept
            // place.
            if (::rename(pending.c_str(), current.c_str()) != 0) {
                std::string text = errnoText("cannot swap the kept version in at", current);
                ::rename(aside.c_str(), current.c_str());
                ::rmdir(pattern.c_str());
                undo();
                return fail(std::move(text));
            }
            ::rmdir(pattern.c_str());
            replaced = aside;
            break;
        }
    }
    // Called once the kept version is in place and before the replaced one is deleted, so the
    // caller can record the change first. It is not called on any failure.
    if (inPlace) {
        inPlace();
    }
    // What a failure here leaves of the replaced version, the next start sweeps away.
    fs::remove_all(replaced, error);
    return Ok{};
}

Status<std::string> removeKeptVersion(const fs::path& dataFolder, std::string_view toolId) {
    Result<fs::path, std::string> toolFolder = existingToolFolder(dataFolder, toolId);
    if (!toolFolder) {
        // When no tool was ever installed there is nothing to remove, which is success. An unknown
        // data folder or an unusable id remains an error.
        if (!dataFolder.empty() && isPlainFolderName(toolId) &&
            typeOf(dataFolder / kInstalledToolsFolder) == fs::file_type::not_found) {
            return Ok{};
        }
        return fail(std::move(toolFolder).error());
    }
    // A missing tool folder or kept version also ends in success, since removeAtomically accepts
    // an absent folder.
    return removeAtomically(*toolFolder / kPreviousVersionFolder, *toolFolder);
}

// Takes effect for the whole process from the next exchange on and stays until it is set back.
void setExchangeRenameDisabledForTesting(bool disabled) {
    exchangeDisabled.store(disabled);
}

// Removes the whole tool folder with its current and kept versions and any staging remains.
// Partial downloads lie elsewhere and are not touched.
Status<std::string> removeInstalledTool(const fs::path& dataFolder, std::string_view toolId) {
    if (dataFolder.empty()) {
        return fail(std::string("the hub data folder is unknown"));
    }
    if (!isPlainFolderName(toolId)) {
        return fail("the tool id \"" + std::string(toolId) + "\" cannot name a folder");
    }
    std::error_code error;
    fs::path parent = dataFolder / kInstalledToolsFolder;
    fs::file_type parentType = fs::symlink_status(parent, error).type();
    if (parentType == fs::file_type::not_found) {
        return Ok{};
    }
    if (parentType != fs::file_type::directory) {
        return fail(parent.string() + " is not a folder");
    }
    // A tool that is not there gives no error, so repeating the call succeeds. The removal is not
    // one step: after a failure part of the folder may be gone, and the call can be made again.
    fs::remove_all(parent / fs::path(std::string(toolId)), error);
    if (error) {
        return fail("cannot remove " + (parent / fs::path(std::string(toolId))).string() + ": " +
                    error.message());
    }
    return Ok{};
}

}  // namespace kl
