#pragma once

// The documents of the crash proofs. Document n is a JSON object {"seq": n, "pad": "…"} whose
// size (up to the state file's 1 MiB limit) and padding follow from n alone, so a checker can
// tell from the text which write it came from and whether it arrived whole.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kl::testing {

inline constexpr std::size_t kLargestDocument = 1048576;

inline std::uint64_t mixBits(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Half small (the usual state document), half anywhere up to the limit, and every
// seventh exactly at the limit.
inline std::size_t documentSize(std::uint64_t seq) {
    std::uint64_t h = mixBits(seq);
    if (seq % 7 == 0) {
        return kLargestDocument;
    }
    if ((h & 1) != 0) {
        return 64 + static_cast<std::size_t>((h >> 8) % 16384);
    }
    return 64 + static_cast<std::size_t>((h >> 8) % (kLargestDocument - 64));
}

inline std::string makeDocument(std::uint64_t seq) {
    std::string head = "{\"seq\":" + std::to_string(seq) + ",\"pad\":\"";
    constexpr std::string_view tail = "\"}";
    std::size_t size = std::max(documentSize(seq), head.size() + tail.size());
    std::string text = head;
    text.reserve(size);
    for (std::size_t i = 0; text.size() + tail.size() < size; ++i) {
        text += static_cast<char>('a' + (seq + i) % 26);
    }
    text += tail;
    return text;
}

// n when `text` is exactly document n; nothing for a torn, mixed or foreign text.
inline std::optional<std::uint64_t> documentSeq(std::string_view text) {
    Result<Json, std::string> json = parseJson(text);
    if (!json || !json->is_object() || !json->contains("seq") ||
        !json->at("seq").is_number_unsigned()) {
        return std::nullopt;
    }
    std::uint64_t seq = json->at("seq").get<std::uint64_t>();
    if (text != makeDocument(seq)) {
        return std::nullopt;
    }
    return seq;
}

}  // namespace kl::testing
