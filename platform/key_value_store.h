#pragma once

// A small per-user store of string values under string keys that persists across runs. The
// interface keeps its locale, its device id and (when the host cannot) its state document
// there; it works without the native host.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kl {

class KeyValueStore {
public:
    virtual ~KeyValueStore() = default;

    // The value under `key`: nullopt when there is none, and also when it cannot be read
    // (the callers treat an unreadable value as absent).
    virtual std::optional<std::string> read(std::string_view key) = 0;

    // Replaces the value under `key` as a whole: a reader sees the old value or the new one,
    // never a mixture. Fails with a description of the error.
    virtual Status<std::string> write(std::string_view key, std::string_view value) = 0;
};

// A store that keeps its values in memory for the life of the object: a preview without a
// disk, and tests.
class MemoryKeyValueStore final : public KeyValueStore {
public:
    std::optional<std::string> read(std::string_view key) override {
        auto it = m_values.find(std::string(key));
        if (it == m_values.end()) {
            return std::nullopt;
        }
        return it->second;
    }
    Status<std::string> write(std::string_view key, std::string_view value) override {
        m_values[std::string(key)] = std::string(value);
        return Ok{};
    }

private:
    std::map<std::string, std::string> m_values;
};

}  // namespace kl
