#pragma once

// The key/value store on disk: one file per key in a folder of its own, replaced atomically
// (written to a temporary file in the same folder, flushed, renamed over the old one, and the
// folder flushed). Keys are limited to letters, digits, ".", "-" and "_" so that a key can
// never name a path outside the folder.

#include <filesystem>
#include <optional>

#include "platform/key_value_store.h"

namespace kl {

class FileKeyValueStore final : public KeyValueStore {
public:
    // The folder is created (with its parents) by the first write.
    explicit FileKeyValueStore(std::filesystem::path folder);

    std::optional<std::string> read(std::string_view key) override;
    Status<std::string> write(std::string_view key, std::string_view value) override;

    const std::filesystem::path& folder() const { return m_folder; }

private:
    std::filesystem::path m_folder;
};

// The hub's per-user state folder: $XDG_STATE_HOME/com.kitelane.hub, where an unset, empty or
// relative XDG_STATE_HOME means $HOME/.local/state. nullopt when neither gives an absolute
// folder.
std::optional<std::filesystem::path> defaultHubStateFolder();

// The folder of the interface's key/value store inside the hub's state folder.
inline std::filesystem::path keyValueFolderIn(const std::filesystem::path& hubStateFolder) {
    return hubStateFolder / "key-value";
}

}  // namespace kl
