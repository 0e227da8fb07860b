/*
 * Reads small files whole under a size limit and replaces files by writing a temporary one and
 * renaming it over the target. A read opens the file, checks the open descriptor and then collects
 * the bytes; a replacement creates the folders, then writes, flushes, closes and renames, and
 * flushes the folder last. The posix functions pass errno values or small failure records upwards,
 * and readDataFile() and replaceDataFile() turn them into text. The only state shared between
 * calls is the counter behind the temporary names.
 */
#include "platform/data_file_posix.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/data_file.h"

namespace kl {

namespace posix {

namespace fs = std::filesystem;

// Takes the error as an argument because errno may change while the text is put together.
std::string errnoText(std::string_view what, const fs::path& path, int error) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

FileDescriptor::~FileDescriptor() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

// The member becomes -1 before the result is known, so neither a second call nor the destructor
// closes the number again, even after a failure. By then it could belong to another file.
int FileDescriptor::close() {
    if (m_fd < 0) {
        return 0;
    }
    return ::close(std::exchange(m_fd, -1)) == 0 ? 0 : errno;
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
        // A write may take only part: if 4 of 10 bytes went out, the next round sends the other 6.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

Result<std::string, int> readToEnd(int fd, std::size_t sizeHint, std::size_t maxBytes) {
    std::string text;
    // The hint only saves reallocations; a wrong one does not change the result.
    if (sizeHint > 0 && sizeHint <= maxBytes) {
        text.reserve(sizeHint);
    }
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno);
        }
        if (got == 0) {
            return text;
        }
        // text.size() never exceeds maxBytes, so the subtraction cannot wrap. With a limit of 100
        // and 90 bytes held, 10 more are accepted and 11 give EFBIG.
        if (static_cast<std::size_t>(got) > maxBytes - text.size()) {
            return fail(EFBIG);
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

Result<std::optional<std::string>, ReadFailure> readRegularFile(const fs::path& path,
                                                                std::size_t maxBytes) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
        // A missing parent folder gives ENOENT too, so it also counts as "no file". A symbolic
        // link is refused by O_NOFOLLOW and ends up as an Open failure.
        if (errno == ENOENT) {
            return std::optional<std::string>();
        }
        return fail(ReadFailure{ReadFailure::Kind::Open, errno});
    }
    struct stat info {};
    // Asks the descriptor, not the path, so the answers are about the very file that is read
    // below.
    if (::fstat(fd.get(), &info) != 0) {
        return fail(ReadFailure{ReadFailure::Kind::Read, errno});
    }
    if (!S_ISREG(info.st_mode)) {
        return fail(ReadFailure{ReadFailure::Kind::NotRegular});
    }
    if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
        return fail(ReadFailure{ReadFailure::Kind::TooLarge});
    }
    // The file may grow since fstat: readToEnd stops it at the limit all the same.
    Result<std::string, int> text =
        readToEnd(fd.get(), static_cast<std::size_t>(info.st_size), maxBytes);
    if (!text) {
        if (text.error() == EFBIG) {
            return fail(ReadFailure{ReadFailure::Kind::TooLarge});
        }
        return fail(ReadFailure{ReadFailure::Kind::Read, text.error()});
    }
    return std::optional<std::string>(std::move(*text));
}

namespace {

// Opens a new file next to `file` under a name no other write uses: the descriptor, or -1
// with errno set. `candidate` is the last name tried.
int createTemporary(const fs::path& file, TemporaryName naming, fs::path& candidate) {
    // The process id keeps processes apart, the counter the threads and calls within one. For
    // "a.json" in process 4711 the first name is "a.json.tmp-4711-0", with a leading dot when
    // Hidden.
    static std::atomic<unsigned> counter{0};
    const std::string pid = std::to_string(::getpid());
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = naming == TemporaryName::Hidden ? "." : "";
        name += file.filename().string();
        name += ".tmp-";
        name += pid;
        name += '-';
        name += std::to_string(counter.fetch_add(1));
        candidate = file.parent_path() / name;
        // O_EXCL refuses a name that exists, perhaps left behind by an earlier process with the
        // same id; the next round then takes a new number. Other errors end the search at once.
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

}  // namespace

// A failure means the target was not replaced. On success the value is the result of the folder
// flush: 0, or an errno although the new contents are already in place. The temporary file sits in
// the target's folder because rename cannot cross file systems.
Result<int, ReplaceFailure> replaceFile(const fs::path& file, std::string_view bytes,
                                        TemporaryName naming) {
    fs::path temporary;
    FileDescriptor fd(createTemporary(file, naming, temporary));
    if (!fd.valid()) {
        return fail(ReplaceFailure{ReplaceFailure::Step::Create, errno, temporary});
    }
    int error = writeAll(fd.get(), bytes);
    // Flushed before the rename, or a crash could leave the final name on a file whose data never
    // reached the disk.
    if (error == 0 && ::fsync(fd.get()) != 0) {
        error = errno;
    }
    // Closes in every case, but an earlier error wins over one from close.
    if (int closeError = fd.close(); error == 0) {
        error = closeError;
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
        return fail(ReplaceFailure{ReplaceFailure::Step::Write, error, temporary});
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        // Saved first, as unlink may overwrite errno.
        error = errno;
        ::unlink(temporary.c_str());
        return fail(ReplaceFailure{ReplaceFailure::Step::Rename, error, file});
    }
    return syncFolder(file.parent_path());
}

// A rename is a change to the folder, so it takes a flush of the folder itself to outlast a power
// cut. An empty path stands for the current folder.
int syncFolder(const fs::path& folder) {
    FileDescriptor fd(
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        return errno;
    }
    if (::fsync(fd.get()) != 0) {
        return errno;
    }
    return fd.close();
}

namespace {

// 0 when a folder is at `folder` (also through a link), EEXIST for anything else.
int existingFolder(const fs::path& folder) {
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : EEXIST;
}

}  // namespace

// Tries the deepest folder first and climbs only on ENOENT. For a/b/c with only a present, c
// fails, the recursion makes b, and c is tried again. Folders that already exist keep their mode.
int createPrivateFolders(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) == 0) {
        return 0;
    }
    int error = errno;
    if (error == EEXIST) {
        return existingFolder(folder);
    }
    // Stops the recursion where there is no parent left: a single relative name has none, and the
    // root is its own.
    if (error != ENOENT || !folder.has_parent_path() || folder.parent_path() == folder) {
        return error;
    }
    if (int parentError = createPrivateFolders(folder.parent_path()); parentError != 0) {
        return parentError;
    }
    if (::mkdir(folder.c_str(), 0700) == 0) {
        return 0;
    }
    error = errno;
    // Another process may have made the folder since the first try, which is fine if it is a
    // folder.
    return error == EEXIST ? existingFolder(folder) : error;
}

// Changes only a real folder, not a link, that the process's user owns and that gives others some
// access: 0755 & 077 is 055, so it becomes 0700. A failed chmod goes unreported.
void makeFolderPrivate(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) != 0) {
        ::chmod(folder.c_str(), 0700);
    }
}

// Create and Write failures name the temporary file, a Rename failure the target.
std::string failureText(const ReplaceFailure& failure) {
    switch (failure.step) {
        case ReplaceFailure::Step::Create:
            return errnoText("cannot create", failure.file, failure.error);
        case ReplaceFailure::Step::Write:
            return errnoText("cannot write", failure.file, failure.error);
        case ReplaceFailure::Step::Rename:
            break;
    }
    return errnoText("cannot replace", failure.file, failure.error);
}

}  // namespace posix

Result<std::optional<std::string>, std::string> readDataFile(const std::filesystem::path& path,
                                                             std::size_t maxBytes) {
    auto contents = posix::readRegularFile(path, maxBytes);
    if (contents) {
        return std::move(*contents);
    }
    switch (contents.error().kind) {
        case posix::ReadFailure::Kind::Open:
            return fail(posix::errnoText("cannot open", path, contents.error().error));
        case posix::ReadFailure::Kind::Read:
            return fail(posix::errnoText("cannot read", path, contents.error().error));
        case posix::ReadFailure::Kind::NotRegular:
            return fail(path.string() + " is not a file");
        case posix::ReadFailure::Kind::TooLarge:
            break;
    }
    return fail(path.string() + " is larger than " + std::to_string(maxBytes) + " bytes");
}

Status<std::string> replaceDataFile(const std::filesystem::path& path, std::string_view contents) {
    std::filesystem::path folder = path.parent_path();
    // A bare file name has no folder part, and the current folder needs no creating.
    if (!folder.empty()) {
        if (int error = posix::createPrivateFolders(folder); error != 0) {
            return fail(posix::errnoText("cannot create", folder, error));
        }
    }
    // A failed folder flush leaves the new contents in place, so it is not reported.
    auto replaced = posix::replaceFile(path, contents, posix::TemporaryName::Suffixed);
    if (!replaced) {
        return fail(posix::failureText(replaced.error()));
    }
    return Ok{};
}

}  // namespace kl
