/*
 * Wraps the Win32 file calls so that a file is read whole or replaced whole, with failures
 * reported as GetLastError values. replaceFile ties the pieces together: createTemporary opens a
 * fresh file beside the target, writeAll fills it, and after a flush and a close it is moved over
 * the target. A failure before or during the move leaves the old contents in place.
 */
#include "platform/file_win32.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include <windows.h>

namespace kl::win32 {

namespace fs = std::filesystem;

bool FileHandle::valid() const {
    // A null handle would count as valid: the empty marker is INVALID_HANDLE_VALUE, which is what
    // CreateFileW answers on failure.
    return m_handle != INVALID_HANDLE_VALUE;
}

unsigned long FileHandle::close() {
    if (!valid()) {
        return ERROR_SUCCESS;
    }
    // The member is emptied before the result is known, so even a failed close is not tried again
    // by the destructor.
    return ::CloseHandle(std::exchange(m_handle, INVALID_HANDLE_VALUE)) ? ERROR_SUCCESS
                                                                        : ::GetLastError();
}

FileHandle openForReading(const fs::path& file) {
    return FileHandle(::CreateFileW(file.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

unsigned long writeAll(void* file, std::string_view bytes) {
    while (!bytes.empty()) {
        // WriteFile takes a 32-bit length, so large data goes in pieces of at most 1 GiB: 2.5 GiB
        // takes writes of 1, 1 and 0.5 GiB.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) {
            return ::GetLastError();
        }
        // A write that succeeds without moving forward would repeat forever; it ends as an error
        // instead.
        if (written == 0) {
            return ERROR_WRITE_FAULT;
        }
        bytes.remove_prefix(written);
    }
    return ERROR_SUCCESS;
}

Result<std::string, unsigned long> readToEnd(void* file) {
    std::string text;
    LARGE_INTEGER size{};
    // The size only saves reallocations. If it cannot be had, or the file grows meanwhile, the
    // loop still reads until ReadFile delivers nothing.
    if (::GetFileSizeEx(file, &size) && size.QuadPart > 0) {
        text.reserve(static_cast<std::size_t>(size.QuadPart));
    }
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
            return fail(static_cast<unsigned long>(::GetLastError()));
        }
        if (got == 0) {
            return text;
        }
        text.append(buffer, got);
    }
}

unsigned long createFolders(const fs::path& folder) {
    if (::CreateDirectoryW(folder.c_str(), nullptr)) {
        return ERROR_SUCCESS;
    }
    DWORD error = ::GetLastError();
    // Climbs only when a parent is missing: for a\b\c with just a present, the recursion makes a\b
    // and c is then tried again. A root is its own parent, which ends the climb.
    if (error == ERROR_PATH_NOT_FOUND && folder.has_parent_path() &&
        folder.parent_path() != folder) {
        if (DWORD parentError = createFolders(folder.parent_path()); parentError != ERROR_SUCCESS) {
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

namespace {

// Creates a new file next to `file` under a name no other write uses; `candidate` is the
// last name tried. Invalid on a failure, with GetLastError set.
HANDLE createTemporary(const fs::path& file, TemporaryName naming, fs::path& candidate) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::wstring name = naming == TemporaryName::Hidden ? L"." : L"";
        name += file.filename().native();
        name += L".tmp-";
        name += std::to_wstring(::GetCurrentProcessId());
        name += L'-';
        name += std::to_wstring(counter.fetch_add(1));
        candidate = file.parent_path() / name;
        // CREATE_NEW fails on a taken name rather than opening it, such as a file left by an
        // earlier process with the same id; the next counter value is then tried.
        HANDLE handle = ::CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            return handle;
        }
        DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            return INVALID_HANDLE_VALUE;
        }
    }
    ::SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
}

}  // namespace

unsigned long replaceFile(const fs::path& file, std::string_view bytes, TemporaryName naming) {
    fs::path temporary;
    FileHandle handle(createTemporary(file, naming, temporary));
    if (!handle.valid()) {
        return ::GetLastError();
    }
    DWORD error = writeAll(handle.get(), bytes);
    if (error == ERROR_SUCCESS && !::FlushFileBuffers(handle.get())) {
        error = ::GetLastError();
    }
    // The close happens whatever came before, and the first error is kept. It must precede the
    // move, because the handle was opened without sharing.
    if (DWORD closeError = handle.close(); error == ERROR_SUCCESS) {
        error = closeError;
    }
    // Write-through: the call returns once the move is on disk.
    if (error == ERROR_SUCCESS &&
        !::MoveFileExW(temporary.c_str(), file.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = ::GetLastError();
    }
    if (error != ERROR_SUCCESS) {
        ::DeleteFileW(temporary.c_str());
    }
    return error;
}

}  // namespace kl::win32
