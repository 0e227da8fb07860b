// The state file on Windows: a new file written and flushed beside the old one, then moved
// over it with MoveFileExW (replace, write-through). Readers share the file for reading,
// writing and deletion, so a read in progress never stops a replacement.

#include <algorithm>
#include <atomic>
#include <utility>

#include <windows.h>

#include "host/io_error.h"
#include "host/state_file.h"

namespace kl::host::state_file {

namespace {

namespace fs = std::filesystem;

class Handle {
public:
    explicit Handle(HANDLE handle) : m_handle(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }
    HANDLE get() const { return m_handle; }
    bool valid() const { return m_handle != INVALID_HANDLE_VALUE; }
    // Closes now and reports the error of a failed close (ERROR_SUCCESS when it worked).
    DWORD close() {
        if (!valid()) {
            return ERROR_SUCCESS;
        }
        return ::CloseHandle(std::exchange(m_handle, INVALID_HANDLE_VALUE)) ? ERROR_SUCCESS
                                                                            : ::GetLastError();
    }

private:
    HANDLE m_handle;
};

// The I/O error text of a GetLastError value.
std::string ioError(DWORD code) {
    return ioErrorText(static_cast<int>(code));
}

DWORD makeFolders(const fs::path& folder) {
    if (::CreateDirectoryW(folder.c_str(), nullptr)) {
        return ERROR_SUCCESS;
    }
    DWORD error = ::GetLastError();
    if (error == ERROR_PATH_NOT_FOUND && folder.has_parent_path() &&
        folder.parent_path() != folder) {
        if (DWORD parentError = makeFolders(folder.parent_path()); parentError != ERROR_SUCCESS) {
            return parentError;
        }
        if (::CreateDirectoryW(folder.c_str(), nullptr)) {
            return ERROR_SUCCESS;
        }
        error = ::GetLastError();
    }
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) {
        // A drive root answers access denied; an existing folder is fine either way.
        DWORD attributes = ::GetFileAttributesW(folder.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return ERROR_SUCCESS;
        }
    }
    return error;
}

DWORD writeAll(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) {
            return ::GetLastError();
        }
        if (written == 0) {
            return ERROR_WRITE_FAULT;
        }
        bytes.remove_prefix(written);
    }
    return ERROR_SUCCESS;
}

// Creates a new file next to `file` under a name no other write uses.
Result<std::pair<fs::path, HANDLE>, DWORD> createTemporary(const fs::path& file) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path candidate = file.parent_path() / (L"." + file.filename().native() + L".tmp-" +
                                                   std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                                   std::to_wstring(counter.fetch_add(1)));
        HANDLE handle = ::CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            return std::pair{candidate, handle};
        }
        DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            return fail(error);
        }
    }
    return fail(static_cast<DWORD>(ERROR_FILE_EXISTS));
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
    Handle handle(::CreateFileW(file.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid()) {
        return fail(ioError(::GetLastError()));
    }
    std::string text;
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(handle.get(), &size) && size.QuadPart > 0) {
        text.reserve(static_cast<std::size_t>(size.QuadPart));
    }
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(handle.get(), buffer, sizeof buffer, &got, nullptr)) {
            return fail(ioError(::GetLastError()));
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, got);
    }
    return std::optional<std::string>(std::move(text));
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
    if (DWORD error = makeFolders(folder); error != ERROR_SUCCESS) {
        return fail(ioError(error));
    }
    return Ok{};
}

Result<ReplaceWarning, std::string> replaceWhole(const fs::path& file, std::string_view bytes) {
    auto temporary = createTemporary(file);
    if (!temporary) {
        return fail(ioError(temporary.error()));
    }
    const fs::path temporaryPath = temporary->first;
    Handle handle(temporary->second);
    auto abandon = [&](DWORD error) -> Result<ReplaceWarning, std::string> {
        handle.close();
        ::DeleteFileW(temporaryPath.c_str());
        return fail(ioError(error));
    };
    if (DWORD error = writeAll(handle.get(), bytes); error != ERROR_SUCCESS) {
        return abandon(error);
    }
    if (!::FlushFileBuffers(handle.get())) {
        return abandon(::GetLastError());
    }
    if (DWORD error = handle.close(); error != ERROR_SUCCESS) {
        return abandon(error);
    }
    // Write-through: the call returns once the move is on disk, so no folder flush is needed.
    if (!::MoveFileExW(temporaryPath.c_str(), file.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return abandon(::GetLastError());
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
