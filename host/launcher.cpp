/*
 * Turns a tool id and an entry command into a path that exists, then starts it through the
 * platform's startDetachedProcess. launchToolProcess drives the sequence: trim, resolve, check for
 * NUL characters, start. Resolution tries the environment overrides before the tool folders, and
 * the predicates on id and entry guard only the folder lookup. Failures travel back as ready-made
 * texts.
 */
#include "host/launcher.h"

#include "base/unicode_text.h"

namespace kl::host {

std::string toolNotFoundText(std::string_view toolId) {
    return joinText({"没有找到小工具入口，请确认 ", toolId, " 已安装或设置本地调试环境变量。"});
}

std::string startFailedText(std::string_view error) {
    return joinText({"小工具进程启动失败：", error});
}

Json LaunchProcessResult::toJson() const {
    Json result = Json::object();
    result["pid"] = pid;
    result["resolvedCommand"] = resolvedCommand;
    return result;
}

std::string toolEnvironmentName(std::string_view toolId) {
    std::string name = "KITELANE_TOOL_";
    // Works on code points, not bytes, so a character of three UTF-8 bytes becomes one underscore.
    // Different ids can share a variable: "a-b" and "a_b" both give KITELANE_TOOL_A_B_EXE.
    for (char32_t c : decodeUtf8(toolId)) {
        if ((c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9')) {
            name.push_back(static_cast<char>(c));
        } else if (c >= U'a' && c <= U'z') {
            name.push_back(static_cast<char>(c - U'a' + U'A'));
        } else {
            name.push_back('_');
        }
    }
    name += "_EXE";
    return name;
}

bool isPlainToolId(std::string_view toolId) {
    if (toolId.empty() || toolId == "." || toolId == "..") {
        return false;
    }
    // The explicit length 4 keeps the NUL in the set; built from the literal alone, the view would
    // end before it.
    return toolId.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

bool isContainedEntry(std::string_view entry) {
    if (entry.empty() || entry.front() == '/' || entry.front() == '\\') {
        return false;
    }
    if (entry.find('\0') != std::string_view::npos) {
        return false;
    }
    bool driveLetter = (entry[0] >= 'A' && entry[0] <= 'Z') || (entry[0] >= 'a' && entry[0] <= 'z');
    if (entry.size() >= 2 && driveLetter && entry[1] == ':') {
        return false;
    }
    std::size_t start = 0;
    // Only a whole component equal to ".." is refused: "a/../b" fails at its second component,
    // while "a..b" passes. When no separator is left, end becomes the size and start moves one
    // past it, which ends the loop.
    while (start <= entry.size()) {
        std::size_t end = entry.find_first_of("/\\", start);
        if (end == std::string_view::npos) {
            end = entry.size();
        }
        if (entry.substr(start, end - start) == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

Result<std::string, std::string> resolveToolEntry(std::string_view toolId, std::string_view entry,
                                                  const Environment& env) {
    for (const std::string& name :
         {toolEnvironmentName(toolId), std::string(kOverrideForEveryTool)}) {
        std::optional<std::string> value = env(name);
        // An unusable override is not a failure: one that is unset, not valid UTF-8, blank or
        // naming nothing that exists falls through to the next variable, then to the folders.
        if (!value || !isValidUtf8(*value)) {
            continue;
        }
        std::string trimmed = trimUnicodeWhiteSpace(*value);
        if (!trimmed.empty() && pathExists(trimmed)) {
            return trimmed;
        }
    }

    auto data = hubDataFolder(env);
    if (!data) {
        return fail(data.error());
    }
    // Must hold before the paths are joined: joining an absolute path with "/" discards the left
    // side, and ".." components would climb out of the tool's folder. An id or entry that fails
    // gets the same not-found text as a tool that isn't there.
    if (isPlainToolId(toolId) && isContainedEntry(entry) && namesStayAsWritten(toolId) &&
        namesStayAsWritten(entry)) {
        const std::filesystem::path id = pathFromText(toolId);
        const std::filesystem::path relative = pathFromText(entry);
        for (const auto& candidate : {*data / "installed-tools" / id / "current" / relative,
                                      *data / "tools" / id / relative}) {
            std::string text = pathText(candidate);
            if (pathExists(text)) {
                return text;
            }
        }
    }
    return fail(toolNotFoundText(toolId));
}

namespace {

// A NUL cannot be passed inside an argument or a path on any system: the tool would receive
// a shorter one.
Status<std::string> refuseNulCharacters(const std::string& path,
                                        const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg.find('\0') != std::string::npos) {
            return fail(std::string("an argument contains a NUL character"));
        }
    }
    if (path.find('\0') != std::string::npos) {
        return fail(std::string("the path contains a NUL character"));
    }
    return Ok{};
}

}  // namespace

Result<LaunchProcessResult, std::string> launchToolProcess(
    std::string_view toolId, std::string_view entryCommand,
    const std::vector<std::string>& launchArgs, const Environment& env) {
    // An entry of nothing but white space ends up empty here and gets the empty-command text.
    // resolveToolEntry relies on this trim, as it does none on the entry itself.
    std::string entry = trimUnicodeWhiteSpace(entryCommand);
    if (entry.empty()) {
        return fail(std::string(kEmptyEntryCommand));
    }
    auto resolved = resolveToolEntry(toolId, entry, env);
    if (!resolved) {
        return fail(std::move(resolved).error());
    }
    // Checked after resolving, so that the path examined is the one to be started, wherever it
    // came from.
    if (auto nul = refuseNulCharacters(*resolved, launchArgs); !nul) {
        return fail(startFailedText(nul.error()));
    }
    auto pid = startDetachedProcess(*resolved, launchArgs);
    if (!pid) {
        return fail(startFailedText(pid.error()));
    }
    // The path is moved out only now, since the check and the start above still read it.
    return LaunchProcessResult{*pid, std::move(resolved).value()};
}

}  // namespace kl::host
