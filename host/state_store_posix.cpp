// The state file on POSIX systems: plain descriptors, fsync and rename.

#include <utility>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "host/io_error.h"
#include "host/state_file.h"
#include "platform/data_file_posix.h"

namespace kl::host::state_file {

namespace {

namespace fs = std::filesystem;

// A missing file, or a plain file where a folder on the way belongs.
bool isMissing(int error) {
    return error == ENOENT || error == ENOTDIR;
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
    posix::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return fail(ioErrorText(errno));
    }
    std::size_t sizeHint = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
    Result<std::string, int> text = posix::readToEnd(fd.get(), sizeHint);
    if (!text) {
        return fail(ioErrorText(text.error()));
    }
    return std::optional<std::string>(std::move(*text));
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
    if (int error = posix::createPrivateFolders(folder); error != 0) {
        return fail(ioErrorText(error));
    }
    posix::makeFolderPrivate(folder);
    return Ok{};
}

Result<ReplaceWarning, std::string> replaceWhole(const fs::path& file, std::string_view bytes) {
    auto replaced = posix::replaceFile(file, bytes, posix::TemporaryName::Hidden);
    if (!replaced) {
        return fail(ioErrorText(replaced.error().error));
    }
    // The rename is only durable once the folder's entry is on disk; the new text is in
    // place either way.
    if (int folderError = *replaced; folderError != 0) {
        return ReplaceWarning(ioErrorText(folderError));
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
    posix::syncFolder(kept.parent_path());
    return Ok{};
}

}  // namespace kl::host::state_file
