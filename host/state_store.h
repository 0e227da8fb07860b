#pragma once

// The local state file: local-state.json in the hub data folder, read whole and replaced
// whole. The host never looks inside the text; it stores bytes and gives them back.

#include <cstddef>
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

// The stored text, or nullopt when the file's attributes cannot be read (no file yet, or a
// plain file where the hub folder belongs). Fails with "unknown path", the I/O error text
// for a file that exists but cannot be read, or "stream did not contain valid UTF-8". A
// leading byte-order mark is kept. Never creates a folder.
Result<std::optional<std::string>, std::string> readLocalState(const Environment& env);

// Replaces the file with exactly `payload`. The size limit is checked before anything else.
// The bytes go to a new file in the same folder, which is flushed to disk and then renamed
// over local-state.json, and the folder is flushed too: after a crash at any moment the
// file holds either the old or the new text. On failure the old file is untouched and no
// temporary file is left behind.
Status<std::string> writeLocalState(std::string_view payload, const Environment& env);

}  // namespace kl::host
