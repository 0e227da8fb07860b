#pragma once

// Starting a tool as a process of its own. The launcher finds the executable that a tool's
// entry command names (a debug override from the environment, or the tool's folders under
// the hub data folder), starts it with the launch arguments and forgets it: nothing waits
// for the tool, watches it or stops it, and it outlives the hub.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "host/environment.h"

namespace kl::host {

inline constexpr char kEmptyEntryCommand[] = "小工具入口命令为空。";
inline constexpr char kOverrideForEveryTool[] = "KITELANE_TOOL_EXE";

// The not-found failure, naming the tool id as given.
std::string toolNotFoundText(std::string_view toolId);

// The start failure around an I/O error text (or a fixed text without a system code).
std::string startFailedText(std::string_view error);

// What a successful launch answers.
struct LaunchProcessResult {
    std::uint32_t pid = 0;
    // The path that was started: the override value after trimming, or the joined tool
    // folder path.
    std::string resolvedCommand;

    // {"pid": …, "resolvedCommand": …} in this order.
    Json toJson() const;
    bool operator==(const LaunchProcessResult&) const = default;
};

// The per-tool override variable: "KITELANE_TOOL_" + the id with A–Z, 0–9 kept, a–z upper
// cased and every other code point replaced by one "_" + "_EXE". screenshot-ocr gives
// KITELANE_TOOL_SCREENSHOT_OCR_EXE.
std::string toolEnvironmentName(std::string_view toolId);

// Whether `toolId` may name a folder: not empty, not "." or "..", and without "/", "\",
// ":" or a NUL character.
bool isPlainToolId(std::string_view toolId);

// Whether `entry` stays inside the folder it is joined to: not empty, no root (leading "/"
// or "\"), no drive ("C:"), no NUL, and no component ".." (components split at "/" and "\").
bool isContainedEntry(std::string_view entry);

// The path to start for `entry` (already trimmed) of tool `toolId`, first match wins:
//  1. the per-tool override, then KITELANE_TOOL_EXE: a value that is valid UTF-8 and, once
//     trimmed, names an existing path (file or folder) is answered as it stands;
//  2. "unknown path" when the hub data folder cannot be determined;
//  3. for a plain tool id and a contained entry, both of names the system opens as written:
//     <data>/installed-tools/<id>/current/<entry>, then <data>/tools/<id>/<entry>, whichever
//     exists first;
//  4. otherwise the not-found failure.
Result<std::string, std::string> resolveToolEntry(std::string_view toolId, std::string_view entry,
                                                  const Environment& env);

// Whether the file system reports attributes for `path`: a file or a folder exists there.
bool pathExists(const std::string& path);

// Whether the file system opens every name of the relative path `path` as it is written:
// always on POSIX; on Windows, see isPlainWindowsRelativePath (launcher_windows_rules.h).
bool namesStayAsWritten(std::string_view path);

// Starts `path` with `args` as its arguments (argv[1…]) and does not wait for it. The new
// process inherits the environment, working folder and standard streams. Answers the
// started program's process id, or an I/O error text when it could not be started (the
// error of the exec itself included: a missing file, no permission, a folder, …). The path
// and arguments hold no NUL (launchToolProcess refuses those first).
Result<std::uint32_t, std::string> startDetachedProcess(const std::string& path,
                                                        const std::vector<std::string>& args);

// The whole launch: trims the entry command, resolves it and starts the result with
// `launchArgs`. Failures are the fixed texts above or "unknown path".
Result<LaunchProcessResult, std::string> launchToolProcess(
    std::string_view toolId, std::string_view entryCommand,
    const std::vector<std::string>& launchArgs, const Environment& env);

}  // namespace kl::host
