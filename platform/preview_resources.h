#pragma once

// Images the interface shows from memory: the previews of attachments that are waiting to be
// sent. Each is kept under a key until it is released; the host serves a kept image to the web
// view at previewUrl(key) on its own asset origin, and answers "not found" once it is released.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kl {

inline constexpr std::string_view kPreviewUrlPrefix = "kitelane://app/previews/";

// kPreviewUrlPrefix followed by the key (keys are made of letters, digits and hyphens).
[[nodiscard]] inline std::string previewUrl(std::string_view key) {
    return std::string(kPreviewUrlPrefix) + std::string(key);
}

class PreviewResources {
public:
    virtual ~PreviewResources() = default;
    // Keeps `bytes` under `key`, replacing what was kept there. Loop thread.
    virtual void add(const std::string& key, std::shared_ptr<const std::string> bytes,
                     std::string mediaType) = 0;
    // Lets go of the image kept under `key`; an unknown key is ignored. Loop thread.
    virtual void release(const std::string& key) = 0;
};

// Previews held in memory. lookup() may be called from any thread (a scheme handler).
class MemoryPreviewResources final : public PreviewResources {
public:
    struct Resource {
        std::shared_ptr<const std::string> bytes;
        std::string mediaType;
    };

    void add(const std::string& key, std::shared_ptr<const std::string> bytes,
             std::string mediaType) override {
        std::lock_guard lock(m_mutex);
        m_resources[key] = Resource{std::move(bytes), std::move(mediaType)};
    }
    void release(const std::string& key) override {
        std::lock_guard lock(m_mutex);
        m_resources.erase(key);
    }

    std::optional<Resource> lookup(std::string_view key) const {
        std::lock_guard lock(m_mutex);
        auto it = m_resources.find(std::string(key));
        if (it == m_resources.end()) {
            return std::nullopt;
        }
        return it->second;
    }
    std::size_t size() const {
        std::lock_guard lock(m_mutex);
        return m_resources.size();
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, Resource> m_resources;
};

}  // namespace kl
