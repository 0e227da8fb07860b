#pragma once

// The low-level pieces under every file the hub writes on POSIX systems (the data files, the
// key/value store, the local state file, install receipts): a descriptor that closes itself,
// complete writes and reads, the replacement of a whole file in one step, and folders private
// to the user. They answer errno values; each caller words its own failures.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kl::posix {

// Closes a descriptor when it goes out of scope unless it was closed first.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Closes now and answers the errno of a failed close (0 when it worked or was closed
    // already): a delayed write error shows here.
    int close();

private:
    int m_fd;
};

// Writes all of `bytes`, going on after interruptions; 0 or the errno of the failed write.
[[nodiscard]] int writeAll(int fd, std::string_view bytes);

// Reads `fd` to its end, going on after interruptions; `sizeHint` is what to reserve. Fails
// with the errno of the failed read, or EFBIG once more than `maxBytes` came.
[[nodiscard]] Result<std::string, int> readToEnd(
    int fd, std::size_t sizeHint = 0,
    std::size_t maxBytes = std::numeric_limits<std::size_t>::max());

// Why readRegularFile failed: the errno of opening or reading, or what the file is.
struct ReadFailure {
    enum class Kind { Open, Read, NotRegular, TooLarge };
    Kind kind;
    int error = 0;  // for Open and Read
};

// The contents of the regular file at `path`, or nullopt when nothing is there. A symbolic
// link is not followed (an Open failure), and a file larger than `maxBytes` is not read.
[[nodiscard]] Result<std::optional<std::string>, ReadFailure> readRegularFile(
    const std::filesystem::path& path, std::size_t maxBytes);

// How the temporary file beside the replaced one is named: "NAME.tmp-PID-N", or hidden as
// ".NAME.tmp-PID-N". Crash tests look for the hidden form that killed writers leave behind.
enum class TemporaryName { Suffixed, Hidden };

// Why replaceFile failed, with the errno of the failed step. `file` is the temporary file for
// Create and Write (a write, the flush or the close) and the replaced file for Rename.
struct ReplaceFailure {
    enum class Step { Create, Write, Rename };
    Step step;
    int error;
    std::filesystem::path file;
};

// Replaces `file` with exactly `bytes`: they go to a new private (0600) file in the same
// folder, which is flushed and renamed over `file`, and the folder is flushed so that the
// rename outlives a power cut. On a failure `file` is as it was and the temporary file is
// gone. A replacement that worked answers the errno of a failed folder flush, or 0: the new
// contents are in place either way.
[[nodiscard]] Result<int, ReplaceFailure> replaceFile(const std::filesystem::path& file,
                                                      std::string_view bytes, TemporaryName naming);

// "WHAT PATH: " and the system's description of the errno value `error`, e.g.
// "cannot write /a/b: No space left on device".
std::string errnoText(std::string_view what, const std::filesystem::path& path, int error);

// The errnoText of a failed replacement: "cannot create", "cannot write" or "cannot replace".
std::string failureText(const ReplaceFailure& failure);

// Flushes a folder's entries to disk; 0 or the errno of opening, flushing or closing it. An
// empty path means the current folder.
int syncFolder(const std::filesystem::path& folder);

// Creates `folder` and its missing parents private to the user (0700). A folder that is there
// (also through a link) is fine; anything else in its place answers EEXIST. 0 or the errno.
[[nodiscard]] int createPrivateFolders(const std::filesystem::path& folder);

// A folder of the user's that others may enter (made before the hub kept its folders private)
// is made private; a link, or a folder that belongs to someone else, is left alone.
void makeFolderPrivate(const std::filesystem::path& folder);

}  // namespace kl::posix
