#pragma once

// The local state file: local-state.json in the hub data folder, read whole and replaced
// whole. The host never looks inside the text; it stores bytes and gives them back.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "host/environment.h"

namespace kl::host {

inline constexpr char kLocalStateFileName[] = "local-state.json";

// The largest payload a write accepts, in bytes of UTF-8.
inline constexpr std::size_t kLocalStateLimitBytes = 1048576;

inline constexpr char kLocalStateTooLarge[] = "本地状态内容超过 1MB 限制";
inline constexpr char kNotUtf8[] = "stream did not contain valid UTF-8";

// The prefix of the name an unusable state file is kept under: local-state.json.bad-<time>.
inline constexpr char kSetAsideNamePrefix[] = "local-state.json.bad-";

// Where the host's diagnostic lines go (the standard error stream in the app).
using DiagnosticSink = std::function<void(std::string_view line)>;
DiagnosticSink standardErrorSink();

// The stored text, or nullopt when there is no file (it, or the hub folder, does not exist,
// or a plain file stands where the hub folder belongs). Any other failure is a failure, so
// that a file that is there but cannot be read is never taken for a missing one: "unknown
// path", the I/O error text, or "stream did not contain valid UTF-8". A leading byte-order
// mark is kept. Never creates a folder.
Result<std::optional<std::string>, std::string> readLocalState(const Environment& env);

// Replaces the file with exactly `payload`. The size limit is checked before anything else.
// The bytes go to a new private file (0600) in the same folder, which is flushed to disk and
// then renamed over local-state.json, and the folder is flushed too: after a crash at any
// moment the file holds either the old or the new text. The hub data folder is created
// private (0700), and an existing one that others can reach is made private. On failure the
// old file is untouched and no temporary file is left behind. Once the rename has put the new
// text in place the write has succeeded: a folder flush that fails then is reported to `warn`
// as one line, not as a failure.
Status<std::string> writeLocalState(std::string_view payload, const Environment& env,
                                    const DiagnosticSink& warn = standardErrorSink());

// Moves local-state.json aside to local-state.json.bad-<UTC time> (with -2, -3, … when that
// name is taken) in the same folder, private (0600), so that the next write cannot replace a
// document the interface could not use. Answers the new path, or nullopt when there is no
// file. Fails with "unknown path" or the I/O error text; the file then stays where it is.
Result<std::optional<std::filesystem::path>, std::string> setAsideLocalState(
    const Environment& env);

}  // namespace kl::host
