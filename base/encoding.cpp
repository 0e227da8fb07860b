/*
 * Converts bytes to and from hexadecimal, Base64 and percent-escaped text. The encoders take any
 * byte value, while the decoders return nullopt on bad input and never a partial result. Hex
 * digits are read through hexValue and Base64 characters through a lookup table, both of which
 * answer -1 for a character that does not belong. Bytes pass through unsigned char before they are
 * shifted or used as an index, because char may be signed.
 */
#include "base/encoding.h"

#include <array>
#include <cstdint>

#include "base/unicode_text.h"

namespace kl {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives 0 to 15, or -1 for anything else, so callers must test the sign before they combine
// digits.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// -1 for a character outside the alphabet.
constexpr std::array<int, 256> base64Values() {
    std::array<int, 256> values{};
    for (int& v : values) {
        v = -1;
    }
    // Inverts the alphabet, so 'A' maps to 0 and '/' to 63. '=' keeps its -1, which is how
    // misplaced padding gets refused.
    for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
        values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int>(i);
    }
    return values;
}
constexpr std::array<int, 256> kBase64Values = base64Values();

bool isAsciiWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace

std::string hexEncode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        out.push_back(kHexDigits[byte >> 4]);
        out.push_back(kHexDigits[byte & 0x0F]);
    }
    return out;
}

// Empty text is refused here, although hexDecode accepts it and returns no bytes.
bool isEvenHex(std::string_view text) {
    if (text.empty() || text.size() % 2 != 0) {
        return false;
    }
    for (char c : text) {
        if (hexValue(c) < 0) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> hexDecode(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hexValue(text[i]);
        int low = hexValue(text[i + 1]);
        // Both digits are checked before the shift, since a -1 would otherwise spread its set bits
        // over the byte. For "4f" the result is 4 << 4 | 15 = 79.
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(high << 4 | low));
    }
    return out;
}

std::string base64Encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups of three: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&bytes](std::size_t index) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[index]));
    };
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes become one 24-bit number that is cut into four 6-bit indexes. "Man" is
        // 0x4D616E, giving 19, 22, 5 and 46, or "TWFu".
        std::uint32_t group = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out.push_back(kBase64Alphabet[group >> 18 & 63]);
        out.push_back(kBase64Alphabet[group >> 12 & 63]);
        out.push_back(kBase64Alphabet[group >> 6 & 63]);
        out.push_back(kBase64Alphabet[group & 63]);
    }
    std::size_t rest = bytes.size() - i;
    // A single leftover byte fills 8 of 12 bits and the rest stay zero: "M" gives "TQ==".
    if (rest == 1) {
        std::uint32_t group = at(i) << 16;
        out.push_back(kBase64Alphabet[group >> 18 & 63]);
        out.push_back(kBase64Alphabet[group >> 12 & 63]);
        out.append("==");
    } else if (rest == 2) {
        std::uint32_t group = at(i) << 16 | at(i + 1) << 8;
        out.push_back(kBase64Alphabet[group >> 18 & 63]);
        out.push_back(kBase64Alphabet[group >> 12 & 63]);
        out.push_back(kBase64Alphabet[group >> 6 & 63]);
        out.push_back('=');
    }
    return out;
}

std::optional<std::string> forgivingBase64Decode(std::string_view text) {
    std::string data;
    data.reserve(text.size());
    for (char c : text) {
        if (!isAsciiWhiteSpace(c)) {
            data.push_back(c);
        }
    }
    // Padding is stripped only when it completes a group of four, so "QQ=" keeps its '=' and fails
    // in the table lookup.
    if (data.size() % 4 == 0) {
        // One or two "=" at the very end are padding; any other "=" fails below.
        if (data.ends_with("==")) {
            data.resize(data.size() - 2);
        } else if (data.ends_with("=")) {
            data.resize(data.size() - 1);
        }
    }
    // One leftover character carries 6 bits, too few for a byte.
    if (data.size() % 4 == 1) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(data.size() / 4 * 3 + 2);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : data) {
        int value = kBase64Values[static_cast<unsigned char>(c)];
        if (value < 0) {
            return std::nullopt;
        }
        // Old bits may run off the top of the buffer; only the low `bits` bits are still needed.
        // For "QQ" (16, 16) the buffer reaches 1040 with 12 bits, and 1040 >> 4 = 65 yields 'A',
        // leaving 4 bits unused.
        buffer = buffer << 6 | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>(buffer >> bits & 0xFF));
        }
    }
    return out;
}

std::string encodeUriComponent(std::string_view text) {
    static constexpr char kUpperHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // Works on bytes, so a multi-byte UTF-8 character becomes several escapes: "é" gives "%C3%A9".
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                    (byte >= '0' && byte <= '9') || c == '-' || c == '_' || c == '.' || c == '!' ||
                    c == '~' || c == '*' || c == '\'' || c == '(' || c == ')';
        if (keep) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kUpperHex[byte >> 4]);
            out.push_back(kUpperHex[byte & 0x0F]);
        }
    }
    return out;
}

std::optional<std::string> decodeUriComponent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        int high = hexValue(text[i + 1]);
        int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out += static_cast<char>(high * 16 + low);
        // Skips the two digits just read. Output is not scanned again, so "%2541" becomes "%41".
        i += 2;
    }
    // Checked on the whole result because one character can span several escapes.
    if (!isValidUtf8(out)) {
        return std::nullopt;
    }
    return out;
}

}  // namespace kl
