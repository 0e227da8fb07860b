#include "platform/key_value_store_posix.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kl {

namespace {

// Larger values are treated as unreadable rather than read into memory. The biggest value
// the hub writes is the state document, which stays far below this.
constexpr off_t kMaxValueBytes = 64 * 1024 * 1024;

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

std::string errnoText(const std::string& what, const std::filesystem::path& path, int error) {
    return what + " " + path.string() + ": " + std::strerror(error);
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }
    // Closes now and reports the error of close itself (a delayed write error shows here).
    int close() {
        int result = ::close(m_fd);
        m_fd = -1;
        return result;
    }

private:
    int m_fd;
};

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::atomic<unsigned> g_tempCounter{0};

}  // namespace

FileKeyValueStore::FileKeyValueStore(std::filesystem::path folder) : m_folder(std::move(folder)) {}

std::optional<std::string> FileKeyValueStore::read(std::string_view key) {
    if (!isValidKey(key)) {
        return std::nullopt;
    }
    std::filesystem::path path = m_folder / std::string(key);
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxValueBytes) {
        return std::nullopt;
    }
    // Read straight into the string, growing it if the file grew since fstat.
    std::string value(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == value.size()) {
            if (value.size() > static_cast<std::size_t>(kMaxValueBytes)) {
                return std::nullopt;
            }
            value.resize(value.size() * 2);
        }
        ssize_t got = ::read(fd.get(), value.data() + used, value.size() - used);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        used += static_cast<std::size_t>(got);
    }
    value.resize(used);
    return value;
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
    std::string name(key);
    std::filesystem::path path = m_folder / name;
    std::string tempName = ".";
    tempName += name;
    tempName += ".tmp-";
    tempName += std::to_string(::getpid());
    tempName += '-';
    tempName += std::to_string(g_tempCounter.fetch_add(1));
    std::filesystem::path temp = m_folder / tempName;
    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        return fail(errnoText("cannot create", temp, errno));
    }
    if (!writeAll(fd.get(), value) || ::fsync(fd.get()) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return fail(errnoText("cannot write", temp, error));
    }
    if (fd.close() != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return fail(errnoText("cannot write", temp, error));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return fail(errnoText("cannot replace", path, error));
    }
    // Make the rename itself durable. A failure here leaves the new value in place, so it
    // is not reported.
    FileDescriptor folder(::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) {
        ::fsync(folder.get());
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
