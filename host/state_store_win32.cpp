// The state file on Windows: a new file written and flushed beside the old one, then moved
// over it with MoveFileExW (replace, write-through). Readers share the file for reading,
// writing and deletion, so a read in progress never stops a replacement.

#include <utility>

#include <windows.h>

#include "host/io_error.h"
#include "host/state_file.h"
#include "platform/file_win32.h"

namespace kl::host::state_file {

namespace {

namespace fs = std::filesystem;

// The I/O error text of a GetLastError value.
std::string ioError(DWORD code) {
    return ioErrorText(static_cast<int>(code));
}

// "No such file": the file, or a folder on its way, is not there. A path through a plain
// file answers ERROR_DIRECTORY or ERROR_PATH_NOT_FOUND, which count as missing too.
bool isMissing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
           error == ERROR_DIRECTORY;
}

}  // namespace

Result<std::optional<std::string>, std::string> readWhole(const fs::path& file) {
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    if (!::GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &attributes)) {
        DWORD error = ::GetLastError();
        if (isMissing(error)) {
            return std::optional<std::string>{};
        }
        return fail(ioError(error));
    }
    win32::FileHandle handle = win32::openForReading(file);
    if (!handle.valid()) {
        return fail(ioError(::GetLastError()));
    }
    Result<std::string, unsigned long> text = win32::readToEnd(handle.get());
    if (!text) {
        return fail(ioError(text.error()));
    }
    return std::optional<std::string>(std::move(*text));
}

Result<bool, std::string> exists(const fs::path& path) {
    if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return true;
    }
    DWORD error = ::GetLastError();
    if (isMissing(error)) {
        return false;
    }
    return fail(ioError(error));
}

// Folders under the roaming application data folder inherit its access list, which already
// keeps other users out, so nothing is tightened here.
Status<std::string> createFolders(const fs::path& folder) {
    if (DWORD error = win32::createFolders(folder); error != ERROR_SUCCESS) {
        return fail(ioError(error));
    }
    return Ok{};
}

Result<ReplaceWarning, std::string> replaceWhole(const fs::path& file, std::string_view bytes) {
    // The move is written through, so there is no folder flush to warn about.
    if (DWORD error = win32::replaceFile(file, bytes, win32::TemporaryName::Hidden);
        error != ERROR_SUCCESS) {
        return fail(ioError(error));
    }
    return ReplaceWarning();
}

Status<std::string> moveAside(const fs::path& file, const fs::path& kept) {
    if (!::MoveFileExW(file.c_str(), kept.c_str(), MOVEFILE_WRITE_THROUGH)) {
        return fail(ioError(::GetLastError()));
    }
    return Ok{};
}

}  // namespace kl::host::state_file
