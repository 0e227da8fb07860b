#pragma once

// Small files of the hub's own in the hub data folder (the catalogue sources, install
// receipts): read whole with a size limit, and replaced whole so that a reader sees either the
// old or the new contents, never a mix.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kl {

// The contents of a regular file, or nullopt when there is none. A symbolic link at `path` is
// not followed (a failure), and neither is a file larger than `maxBytes` read.
[[nodiscard]] Result<std::optional<std::string>, std::string> readDataFile(
    const std::filesystem::path& path, std::size_t maxBytes);

// Writes `contents` to a new private file (0600) beside `path`, flushes it and renames it over
// `path`; the folder and its missing parents are created private (0700). On a failure `path`
// is as it was.
[[nodiscard]] Status<std::string> replaceDataFile(const std::filesystem::path& path,
                                                  std::string_view contents);

}  // namespace kl
