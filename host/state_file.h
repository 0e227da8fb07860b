#pragma once

// The file operations under the local state store, one implementation per platform
// (state_store_posix.cpp, state_store_win32.cpp). The store itself (state_store.cpp) adds the
// size limit, the hub data folder and the UTF-8 check.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kl::host::state_file {

// The whole content of `file`; nullopt only when it is missing (it does not exist, or a plain
// file stands where a folder of its path belongs). Any other failure, also of looking the file
// up, fails with the I/O error text: a file that is there is never taken for a missing one.
Result<std::optional<std::string>, std::string> readWhole(const std::filesystem::path& file);

// Whether something is at `path` (a link counts, wherever it leads); false when it is
// missing as readWhole means it. Fails with the I/O error text when that cannot be known.
Result<bool, std::string> exists(const std::filesystem::path& path);

// Creates `folder` and any missing parents, private to the user. A folder that exists is fine
// (one of the user's that others may enter is made private); anything else in its place
// fails with the I/O error text.
Status<std::string> createFolders(const std::filesystem::path& folder);

// What a replacement that succeeded still has to say: the I/O error text of a folder flush
// that failed after the new file was in place (the text is replaced, but may not outlive a
// power cut), or nullopt.
using ReplaceWarning = std::optional<std::string>;

// Replaces `file` with exactly `bytes`: they are written to a new file in the same folder,
// private to the user, which is flushed to disk and then put in place of `file` in one step,
// and the folder is flushed too. On failure `file` is as it was, no temporary file is left
// behind, and the I/O error text is answered.
Result<ReplaceWarning, std::string> replaceWhole(const std::filesystem::path& file,
                                                 std::string_view bytes);

// Renames `file` to `kept` (nothing may be there yet) and makes it private to the user.
Status<std::string> moveAside(const std::filesystem::path& file, const std::filesystem::path& kept);

}  // namespace kl::host::state_file
