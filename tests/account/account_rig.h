#pragma once

// Shared pieces of the account tests: a slice of state that effects update in place, small
// images of the four accepted types (real signatures, so the demo service takes them too), and
// an image viewer that records what it was asked to open.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "account/account_state.h"
#include "account/service_client.h"
#include "core/local_state.h"
#include "platform/image_viewer.h"
#include "platform/key_value_store.h"
#include "platform/manual_loop.h"
#include "platform/random.h"
#include "tests/support/file_bytes.h"

namespace kl::test {

// A signed-out slice with a base URL and a device id, in `locale`.
inline AccountSlice baseSlice(std::string_view locale = "zh-CN") {
    AccountSlice slice;
    slice.settings.locale = std::string(locale);
    slice.settings.remoteAuthorizationBaseUrl = "https://account.test";
    slice.account = anonymousAccountState("KL-WIN-0123456789ABCDEF");
    slice.localStateLoaded = true;
    return slice;
}

inline AccountSlice signedInSlice(std::string_view locale = "zh-CN") {
    AccountSlice slice = baseSlice(locale);
    slice.settings.remoteAuthorizationAccessToken = "token-1";
    slice.account.auth.status = kAuthRemoteAuthenticated;
    return slice;
}

// An image of `type` ("png", "jpeg", "webp", "gif", "bmp") of exactly `size` bytes (at least
// the signature's length).
inline std::string imageBytes(std::string_view type, std::size_t size) {
    std::string head;
    if (type == "png") {
        head = std::string("\x89PNG\r\n\x1a\n", 8);
    } else if (type == "jpeg") {
        head = "\xFF\xD8\xFF\xE0";
    } else if (type == "gif") {
        head = "GIF89a";
    } else if (type == "webp") {
        head = std::string("RIFF\x10\x00\x00\x00WEBP", 12);
    } else {
        head = "BM";
    }
    std::string bytes = head;
    bytes.resize(std::max(size, head.size()), 'x');
    return bytes;
}

inline AttachmentFile imageFile(std::string_view type, std::size_t size, std::string name = {}) {
    std::string mediaType = type == "bmp" ? "image/bmp" : "image/" + std::string(type);
    if (name.empty()) {
        name = "shot." + std::string(type);
    }
    return makeAttachmentFile(std::move(name), std::move(mediaType), imageBytes(type, size));
}

// Runs an effect's updaters against one slice, as the store would.
struct SliceHolder {
    AccountSlice slice;
    int updates = 0;

    ApplyAccountUpdate applier() {
        return [this](AccountUpdater updater) {
            slice = updater(slice);
            ++updates;
        };
    }
};

class RecordingImageViewer final : public ImageViewer {
public:
    struct Opened {
        std::filesystem::path file;
        std::string bytes;  // the file's content when it was opened
        std::filesystem::perms filePermissions;
        std::filesystem::perms folderPermissions;
    };
    std::vector<Opened> opened;
    std::optional<std::string> failure;

    Status<std::string> open(const std::filesystem::path& file) override {
        if (failure) {
            return fail(*failure);
        }
        std::string bytes = kl::testing::fileBytes(file);
        opened.push_back(Opened{file, bytes, std::filesystem::status(file).permissions(),
                                std::filesystem::status(file.parent_path()).permissions()});
        return Ok{};
    }
};

}  // namespace kl::test
