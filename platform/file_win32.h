#pragma once

// The low-level pieces under the files the hub writes on Windows (the local state file, the
// remembered password): a handle that closes itself, complete writes and reads, folders, and
// the replacement of a whole file in one step. They answer GetLastError values; each caller
// words its own failures (win32::errorText gives the common form).

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kl::win32 {

// Closes a HANDLE (void* here, to keep <windows.h> out) when it goes out of scope unless it
// was closed first.
class FileHandle {
public:
    explicit FileHandle(void* handle) : m_handle(handle) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { close(); }
    void* get() const { return m_handle; }
    bool valid() const;
    // Closes now and answers the error of a failed close (0, ERROR_SUCCESS, when it worked or
    // was closed already).
    unsigned long close();

private:
    void* m_handle;
};

// Opens `file` for reading, shared for reading, writing and deletion so that a read in
// progress never stops a replacement. Invalid on a failure, with GetLastError set.
FileHandle openForReading(const std::filesystem::path& file);

// Writes all of `bytes`; 0 or the error of the failed write.
[[nodiscard]] unsigned long writeAll(void* file, std::string_view bytes);

// Reads `file` to its end, reserving its size first; fails with the error of the failed read.
[[nodiscard]] Result<std::string, unsigned long> readToEnd(void* file);

// Creates `folder` and its missing parents. A folder that is there already (a drive root
// too) is fine; 0 or the error.
[[nodiscard]] unsigned long createFolders(const std::filesystem::path& folder);

// How the temporary file beside the replaced one is named: "NAME.tmp-PID-N", or hidden as
// ".NAME.tmp-PID-N".
enum class TemporaryName { Suffixed, Hidden };

// Replaces `file` with exactly `bytes`: they go to a new file in the same folder, which is
// flushed and moved over `file` with write-through, so the move is on disk when the call
// returns and no folder flush is needed. On a failure `file` is as it was and the temporary
// file is gone. 0 or the error of the step that failed.
[[nodiscard]] unsigned long replaceFile(const std::filesystem::path& file, std::string_view bytes,
                                        TemporaryName naming);

}  // namespace kl::win32
