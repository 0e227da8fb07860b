#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/data_file.h"

namespace kl {

namespace {

std::string errnoText(std::string_view what, const std::filesystem::path& path, int error) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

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

std::atomic<unsigned> g_counter{0};

}  // namespace

Result<std::optional<std::string>, std::string> readDataFile(const std::filesystem::path& path,
                                                             std::size_t maxBytes) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            return std::optional<std::string>();
        }
        return fail(errnoText("cannot open", path, errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return fail(errnoText("cannot read", path, errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return fail(path.string() + " is not a file");
    }
    if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
        return fail(path.string() + " is larger than " + std::to_string(maxBytes) + " bytes");
    }
    std::string contents;
    char buffer[16 * 1024];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errnoText("cannot read", path, errno));
        }
        if (got == 0) {
            break;
        }
        contents.append(buffer, static_cast<std::size_t>(got));
        if (contents.size() > maxBytes) {
            return fail(path.string() + " is larger than " + std::to_string(maxBytes) + " bytes");
        }
    }
    return std::optional<std::string>(std::move(contents));
}

Status<std::string> replaceDataFile(const std::filesystem::path& path, std::string_view contents) {
    std::filesystem::path folder = path.parent_path();
    if (!folder.empty()) {
        std::error_code error;
        bool existed = std::filesystem::exists(folder, error);
        std::filesystem::create_directories(folder, error);
        if (error) {
            return fail("cannot create " + folder.string() + ": " + error.message());
        }
        if (!existed) {
            ::chmod(folder.c_str(), 0700);
        }
    }
    std::filesystem::path temporary = path;
    temporary +=
        ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(g_counter.fetch_add(1));
    Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        return fail(errnoText("cannot create", temporary, errno));
    }
    if (!writeAll(fd.get(), contents) || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return fail(errnoText("cannot write", temporary, error));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return fail(errnoText("cannot replace", path, error));
    }
    // The rename is durable once the folder's entry is on disk; a failure here leaves the new
    // contents in place, so it is not reported.
    Descriptor folderFd(
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.get() >= 0) {
        ::fsync(folderFd.get());
    }
    return Ok{};
}

}  // namespace kl
