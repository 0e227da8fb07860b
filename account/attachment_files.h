#pragma once

// The resources behind image attachments, which live as long as the state needs them:
//  - AttachmentPreviewKeeper keeps one preview per pending attachment of the two drafts and
//    releases it when the attachment leaves its draft (removed, or the draft emptied after a
//    send) and when the keeper is destroyed (the view is torn down).
//  - AttachmentViewer shows a fetched attachment: it writes the bytes to a private temporary
//    file (mode 0600, in a folder of mode 0700 that only this run uses) with the extension of
//    its media type, hands the file to the system's image viewer, and deletes it 60 seconds
//    later, or when the viewer object is destroyed (the hub exits), whichever comes first.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "account/account_state.h"
#include "base/result.h"
#include "platform/loop.h"

namespace kl {

class ImageViewer;
class PreviewResources;

class AttachmentPreviewKeeper {
public:
    explicit AttachmentPreviewKeeper(PreviewResources& previews) : m_previews(previews) {}
    ~AttachmentPreviewKeeper();
    AttachmentPreviewKeeper(const AttachmentPreviewKeeper&) = delete;
    AttachmentPreviewKeeper& operator=(const AttachmentPreviewKeeper&) = delete;

    // Brings the kept previews in line with the pending attachments of `state`.
    void sync(const FeedbackState& state);

    std::size_t kept() const { return m_kept.size(); }

private:
    PreviewResources& m_previews;
    std::set<std::string> m_kept;
};

// The file extension (without the dot) for one of the four image types, or "" for any other.
[[nodiscard]] std::string_view imageExtension(std::string_view mediaType);

class AttachmentViewer {
public:
    static constexpr std::chrono::seconds kKeepFor{60};

    // The private folder is made inside `parent` when the first file is shown; an empty
    // `parent` means $XDG_RUNTIME_DIR when it is a folder, else the system's temporary folder.
    AttachmentViewer(Loop& loop, ImageViewer& viewer, std::filesystem::path parent = {});
    // Cancels the pending deletions, deletes every file still there and the folder.
    ~AttachmentViewer();
    AttachmentViewer(const AttachmentViewer&) = delete;
    AttachmentViewer& operator=(const AttachmentViewer&) = delete;

    // Writes `bytes` to a new private file and opens it in the image viewer. Refuses a media
    // type that is not one of the four image types (essentialMediaType is applied first).
    // Fails with a description; nothing is left behind on failure.
    Status<std::string> show(std::string_view bytes, std::string_view mediaType);

    // The files shown and not yet deleted.
    std::set<std::filesystem::path> files() const;
    // The private folder, once made.
    const std::filesystem::path& folder() const { return m_folder; }

private:
    Status<std::string> ensureFolder();
    void remove(const std::filesystem::path& file);

    Loop& m_loop;
    ImageViewer& m_viewer;
    std::filesystem::path m_parent;
    std::filesystem::path m_folder;
    std::map<std::filesystem::path, TimerId> m_files;
    std::uint64_t m_counter = 0;
};

}  // namespace kl
