/*
 * Ties previews and temporary files to the life of the attachments they belong to. The preview
 * keeper compares the local ids in both drafts with those it already holds, adds what is new and
 * releases what is gone. The viewer makes its folder on first use, writes each image to a new file
 * there, opens it and starts a timer that deletes it. Its map of files and timers is what lets the
 * destructor clean up early.
 */
#include "account/attachment_files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "account/feedback.h"
#include "platform/image_viewer.h"
#include "platform/preview_resources.h"

namespace kl {

// ---------------------------------------------------------------------------------------
// Previews

AttachmentPreviewKeeper::~AttachmentPreviewKeeper() {
    // The keeper holds only a reference to the preview store, so the store must outlive it.
    for (const std::string& key : m_kept) {
        m_previews.release(key);
    }
}

// Works as a difference of two sets: with a and b kept and b and c pending, c is added, a is
// released and b is left alone. A kept id is not added again, so the image under an id must not
// change.
void AttachmentPreviewKeeper::sync(const FeedbackState& state) {
    std::set<std::string> pending;
    auto keep = [&](const std::vector<PendingAttachment>& list) {
        for (const PendingAttachment& attachment : list) {
            pending.insert(attachment.localId);
            if (!m_kept.contains(attachment.localId)) {
                m_previews.add(attachment.localId, attachment.file.bytes,
                               attachment.file.mediaType);
            }
        }
    };
    keep(state.draft.attachments);
    keep(state.reply.attachments);
    for (const std::string& key : m_kept) {
        if (!pending.contains(key)) {
            m_previews.release(key);
        }
    }
    // Replaced last, because both steps above compare against the old set.
    m_kept = std::move(pending);
}

// ---------------------------------------------------------------------------------------
// Opened attachments

std::string_view imageExtension(std::string_view mediaType) {
    if (mediaType == "image/png") {
        return "png";
    }
    if (mediaType == "image/jpeg") {
        return "jpg";
    }
    if (mediaType == "image/webp") {
        return "webp";
    }
    if (mediaType == "image/gif") {
        return "gif";
    }
    return {};
}

namespace {

std::filesystem::path defaultParent() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code error;
    // The test for a leading slash rejects an empty or relative value. The error argument keeps
    // the file system calls from throwing; if no folder is found the path is empty, which
    // ensureFolder reports.
    if (runtime != nullptr && *runtime == '/' && std::filesystem::is_directory(runtime, error)) {
        return runtime;
    }
    return std::filesystem::temp_directory_path(error);
}

// Reads errno, so it has to run before any call that may change it. That is why show() builds its
// message before it closes and unlinks.
std::string errnoText(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

AttachmentViewer::AttachmentViewer(Loop& loop, ImageViewer& viewer, std::filesystem::path parent)
    : m_loop(loop), m_viewer(viewer), m_parent(std::move(parent)) {}

AttachmentViewer::~AttachmentViewer() {
    for (const auto& [file, timer] : m_files) {
        // The timer's callback holds `this`, so it must not fire once the object is gone.
        m_loop.cancel(timer);
        ::unlink(file.c_str());
    }
    m_files.clear();
    if (!m_folder.empty()) {
        ::rmdir(m_folder.c_str());
    }
}

Status<std::string> AttachmentViewer::ensureFolder() {
    // One folder serves all files of this viewer. After a failure m_folder is still empty, so the
    // next show() tries again.
    if (!m_folder.empty()) {
        return Ok{};
    }
    std::filesystem::path parent = m_parent.empty() ? defaultParent() : m_parent;
    if (parent.empty()) {
        return fail(std::string("no folder for temporary files"));
    }
    std::string pattern = (parent / "kitelane-attachments-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer that
    // ends in a null character.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkdtemp makes the folder with mode 0700 under a name nobody could have taken before.
    if (::mkdtemp(buffer.data()) == nullptr) {
        return fail(errnoText("the private folder could not be made"));
    }
    m_folder = buffer.data();
    return Ok{};
}

Status<std::string> AttachmentViewer::show(std::string_view bytes, std::string_view mediaType) {
    std::string type = essentialMediaType(mediaType);
    std::string_view extension = imageExtension(type);
    if (extension.empty()) {
        return fail("not an image type that can be opened: " + type);
    }
    if (Status<std::string> folder = ensureFolder(); !folder) {
        return folder;
    }
    // The counter rises even if a later step fails, so no name is used twice: attachment-1.png,
    // then attachment-2.jpg.
    std::filesystem::path file =
        m_folder / ("attachment-" + std::to_string(++m_counter) + "." + std::string(extension));
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return fail(errnoText("the temporary file could not be made"));
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        // A write may take only part of the data: if 4096 of 10000 bytes went out, the next round
        // starts at offset 4096 with 5904 left.
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            std::string message = errnoText("the temporary file could not be written");
            ::close(fd);
            ::unlink(file.c_str());
            return fail(message);
        }
        written += static_cast<std::size_t>(n);
    }
    // Some write errors show up only at close, so the result is checked before the viewer gets the
    // file.
    if (::close(fd) != 0) {
        std::string message = errnoText("the temporary file could not be written");
        ::unlink(file.c_str());
        return fail(message);
    }
    if (Status<std::string> opened = m_viewer.open(file); !opened) {
        ::unlink(file.c_str());
        return opened;
    }
    // The timer starts only once the viewer has accepted the file; on the failure paths the file
    // is unlinked at once and never enters m_files.
    TimerId timer = m_loop.runAfter(kKeepFor, [this, file] { remove(file); });
    m_files[file] = timer;
    return Ok{};
}

void AttachmentViewer::remove(const std::filesystem::path& file) {
    ::unlink(file.c_str());
    // Without the entry, files() no longer reports the file and the destructor doesn't cancel a
    // timer that has already fired.
    m_files.erase(file);
}

std::set<std::filesystem::path> AttachmentViewer::files() const {
    std::set<std::filesystem::path> out;
    for (const auto& [file, timer] : m_files) {
        out.insert(file);
    }
    return out;
}

}  // namespace kl
