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

// The whole content of `file`; nullopt when the file system cannot give its attributes (it
// does not exist, or a plain file stands where a folder of its path belongs). A file that
// exists but cannot be read fails with the I/O error text.
Result<std::optional<std::string>, std::string> readWhole(const std::filesystem::path& file);

// Creates `folder` and any missing parents. A folder that exists is fine; anything else in
// its place fails with the I/O error text.
Status<std::string> createFolders(const std::filesystem::path& folder);

// Replaces `file` with exactly `bytes`: they are written to a new file in the same folder,
// which is flushed to disk and then put in place of `file` in one step. On failure `file` is
// as it was, no temporary file is left behind, and the I/O error text is answered.
Status<std::string> replaceWhole(const std::filesystem::path& file, std::string_view bytes);

}  // namespace kl::host::state_file
