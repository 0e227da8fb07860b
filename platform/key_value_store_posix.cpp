#include "platform/key_value_store_posix.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/data_file_posix.h"

namespace kl {

namespace {

// Larger values are treated as unreadable rather than read into memory. The biggest value
// the hub writes is the state document, which stays far below this.
constexpr std::size_t kMaxValueBytes = 64 * 1024 * 1024;

bool isValidKey(std::string_view key) {
    if (key.empty() || key.size() > 200 || key.front() == '.') {
        return false;
    }
    for (char c : key) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace

FileKeyValueStore::FileKeyValueStore(std::filesystem::path folder) : m_folder(std::move(folder)) {}

std::optional<std::string> FileKeyValueStore::read(std::string_view key) {
    if (!isValidKey(key)) {
        return std::nullopt;
    }
    // Whatever cannot be read counts as no value.
    auto value = posix::readRegularFile(m_folder / std::string(key), kMaxValueBytes);
    return value ? std::move(*value) : std::nullopt;
}

Status<std::string> FileKeyValueStore::write(std::string_view key, std::string_view value) {
    if (!isValidKey(key)) {
        return fail("invalid key '" + std::string(key) + "'");
    }
    std::error_code ec;
    std::filesystem::create_directories(m_folder, ec);
    if (ec) {
        return fail("cannot create " + m_folder.string() + ": " + ec.message());
    }
    // A failed folder flush leaves the new value in place, so it is not reported.
    auto replaced =
        posix::replaceFile(m_folder / std::string(key), value, posix::TemporaryName::Hidden);
    if (!replaced) {
        return fail(posix::failureText(replaced.error()));
    }
    return Ok{};
}

std::optional<std::filesystem::path> defaultHubStateFolder() {
    std::filesystem::path base;
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') {
            return std::nullopt;
        }
        base = std::filesystem::path(home) / ".local" / "state";
    }
    return base / "com.kitelane.hub";
}

}  // namespace kl
