#pragma once

// Whole files as bytes, for tests: what a check reads back and what a fixture writes.

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace kl::testing {

// The bytes of `path`, or nullopt when it cannot be opened (missing, say): for checks that
// tell a missing file from an empty one.
inline std::optional<std::string> readFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

// The bytes of `path`; empty when it cannot be opened.
inline std::string fileBytes(const std::filesystem::path& path) {
    return readFileBytes(path).value_or(std::string());
}

// Writes `bytes` to `path`, replacing what it held (the same file, not a new one); false when
// the file could not be opened or written.
inline bool writeFileBytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return !out.fail();
}

}  // namespace kl::testing
