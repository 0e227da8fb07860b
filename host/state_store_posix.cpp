// The state file on POSIX systems: plain descriptors, fsync and rename.

#include <atomic>
#include <utility>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unicode_text.h"
#include "host/io_error.h"
#include "host/state_file.h"

namespace kl::host::state_file {

namespace {

namespace fs = std::filesystem;

// Closes a descriptor when it goes out of scope unless it was released.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int get() const { return m_fd; }
    // Closes now and reports the errno of a failed close (0 when it succeeded).
    int close() {
        if (m_fd < 0) {
            return 0;
        }
        int fd = std::exchange(m_fd, -1);
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int m_fd;
};

// Creates `folder` and any missing parents, private to the user (0700). A folder that
// exists is fine; anything else in its place is an error.
int makeFolders(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) == 0) {
        return 0;
    }
    int error = errno;
    if (error == EEXIST) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return 0;
        }
        return EEXIST;
    }
    if (error == ENOENT && folder.has_parent_path() && folder.parent_path() != folder) {
        if (int parentError = makeFolders(folder.parent_path()); parentError != 0) {
            return parentError;
        }
        if (::mkdir(folder.c_str(), 0700) == 0) {
            return 0;
        }
        error = errno;
        if (error == EEXIST) {
            struct stat st {};
            if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                return 0;
            }
        }
    }
    return error;
}

// A folder of the user's that others may enter (made before the hub kept it private) is made
// private; one that belongs to someone else is left alone.
void makePrivate(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) != 0) {
        ::chmod(folder.c_str(), 0700);
    }
}

// A missing file, or a plain file where a folder on the way belongs.
bool isMissing(int error) {
    return error == ENOENT || error == ENOTDIR;
}

int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// Opens a new file next to `file` under a name no other write uses.
Result<std::pair<fs::path, int>, int> createTemporary(const fs::path& file) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string pid = std::to_string(::getpid());
        const std::string serial = std::to_string(counter.fetch_add(1));
        fs::path candidate = file.parent_path() /
                             joinText({".", file.filename().string(), ".tmp-", pid, "-", serial});
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            return std::pair{candidate, fd};
        }
        if (errno != EEXIST) {
            return fail(errno);
        }
    }
    return fail(EEXIST);
}

int syncFolder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    FileDescriptor guard(fd);
    if (::fsync(fd) != 0) {
        return errno;
    }
    return guard.close();
}

}  // namespace

Result<std::optional<std::string>, std::string> readWhole(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        int error = errno;
        if (isMissing(error)) {
            return std::optional<std::string>{};
        }
        return fail(ioErrorText(error));
    }
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(ioErrorText(errno));
    }
    FileDescriptor guard(fd);
    std::string text;
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        text.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(ioErrorText(errno));
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return std::optional<std::string>(std::move(text));
}

Result<bool, std::string> exists(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        return true;
    }
    int error = errno;
    if (isMissing(error)) {
        return false;
    }
    return fail(ioErrorText(error));
}

Status<std::string> createFolders(const fs::path& folder) {
    if (int error = makeFolders(folder); error != 0) {
        return fail(ioErrorText(error));
    }
    makePrivate(folder);
    return Ok{};
}

Result<ReplaceWarning, std::string> replaceWhole(const fs::path& file, std::string_view bytes) {
    auto temporary = createTemporary(file);
    if (!temporary) {
        return fail(ioErrorText(temporary.error()));
    }
    const auto& [temporaryPath, fd] = *temporary;
    FileDescriptor guard(fd);
    auto abandon = [&](int error) -> Result<ReplaceWarning, std::string> {
        guard.close();
        ::unlink(temporaryPath.c_str());
        return fail(ioErrorText(error));
    };
    if (int error = writeAll(fd, bytes); error != 0) {
        return abandon(error);
    }
    if (::fsync(fd) != 0) {
        return abandon(errno);
    }
    if (int error = guard.close(); error != 0) {
        ::unlink(temporaryPath.c_str());
        return fail(ioErrorText(error));
    }
    if (::rename(temporaryPath.c_str(), file.c_str()) != 0) {
        int error = errno;
        ::unlink(temporaryPath.c_str());
        return fail(ioErrorText(error));
    }
    // The rename is only durable once the folder's entry is on disk; the new text is in
    // place either way.
    if (int error = syncFolder(file.parent_path()); error != 0) {
        return ReplaceWarning(ioErrorText(error));
    }
    return ReplaceWarning();
}

Status<std::string> moveAside(const fs::path& file, const fs::path& kept) {
    struct stat st {};
    bool regular = ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (::rename(file.c_str(), kept.c_str()) != 0) {
        return fail(ioErrorText(errno));
    }
    if (regular) {
        ::chmod(kept.c_str(), 0600);
    }
    syncFolder(kept.parent_path());
    return Ok{};
}

}  // namespace kl::host::state_file
