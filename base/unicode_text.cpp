/*
 * Validates, decodes, trims and lower-cases UTF-8 held in byte strings. These operations share one
 * strict decoder, which reports a malformed sequence as length 0 and leaves the response to its
 * caller: validation fails, decoding substitutes a replacement, and trimming and lower-casing keep
 * the byte. The callers that continue step over just one byte, so they pick up again at the next
 * well-formed sequence.
 */
#include "base/unicode_text.h"

namespace kl {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `pos`. Answers the code point and its length in bytes, or a
// length of 0 when the bytes there are not a well-formed sequence.
struct Decoded {
    // Meaningful only when length is not 0: a real U+0000 also has the value 0, but with length 1.
    char32_t codePoint;
    std::size_t length;
};

// `pos` must be below s.size(), because the lead byte is read unchecked; the callers' loop
// conditions ensure it.
Decoded decodeAt(std::string_view s, std::size_t pos) {
    // Plain char may be signed, and without the cast bytes from 0x80 up could compare as negative.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = byte(pos);
    if (lead < 0x80) {
        return {lead, 1};
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // Leads 0xC0 and 0xC1 could only begin overlong forms of ASCII, and 0x80 to 0xBF are
    // continuation bytes, so they all fall through to the failure branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        return {0, 0};
    }
    // Must precede the loop, which reads length - 1 further bytes without a bounds check.
    if (pos + length > s.size()) {
        return {0, 0};
    }
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80) {
            return {0, 0};
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 80 is an overlong zero, ED A0 80 the
    // surrogate U+D800, and F4 90 80 80 would be 0x110000.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {0, 0};
    }
    return {value, length};
}

// The small letter of a capital one, or the code point itself.
char32_t lowerCase(char32_t c) {
    if (c < 0x80) {
        return c >= 'A' && c <= 'Z' ? c + 32 : c;
    }
    // In these blocks the small letter lies 32 above the capital. The exclusion of 0xD7 matters
    // because adding 32 would turn × into ÷.
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) ||     // Latin-1 capitals, without the sign ×
        (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||  // Greek capitals
        (c >= 0x410 && c <= 0x42F) ||                // Cyrillic capitals А-Я
        (c >= 0xFF21 && c <= 0xFF3A)) {              // full-width A-Z
        return c + 32;
    }
    if (c >= 0x400 && c <= 0x40F) {  // Cyrillic Ѐ-Џ
        return c + 80;
    }
    // Latin Extended-A: capital and small letters alternate, in two runs of opposite parity
    // (İ and ĸ and ŉ stand alone).
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
        // Capitals are even in these ranges: U+0100 becomes U+0101, while an odd code point is
        // already small.
        return (c % 2 == 0) ? c + 1 : c;
    }
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
        return (c % 2 == 1) ? c + 1 : c;
    }
    // The small form lies outside this block, in Latin-1, so the alternating rule cannot reach it.
    if (c == 0x178) {  // Ÿ
        return 0xFF;
    }
    return c;
}

}  // namespace

// The lead byte's high bits announce the length and each later byte carries six bits: U+20AC is
// written as E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string lowerCaseText(std::string_view text) {
    std::string out;
    // Sufficient for the whole result, as every mapping in lowerCase keeps the encoded length.
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        unsigned char lead = static_cast<unsigned char>(text[pos]);
        if (lead < 0x80) {
            out += static_cast<char>(lead >= 'A' && lead <= 'Z' ? lead + 32 : lead);
            ++pos;
            continue;
        }
        Decoded d = decodeAt(text, pos);
        if (d.length == 0) {
            out += text[pos];
            ++pos;
            continue;
        }
        char32_t lower = lowerCase(d.codePoint);
        if (lower == d.codePoint) {
            out.append(text.substr(pos, d.length));
        } else {
            appendUtf8(out, lower);
        }
        pos += d.length;
    }
    return out;
}

bool isValidUtf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        Decoded d = decodeAt(bytes, pos);
        if (d.length == 0) {
            return false;
        }
        pos += d.length;
    }
    return true;
}

std::vector<char32_t> decodeUtf8(std::string_view text) {
    std::vector<char32_t> out;
    // An upper bound, since each code point or replacement uses up at least one byte.
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        Decoded d = decodeAt(text, pos);
        if (d.length == 0) {
            // One replacement per byte, not per broken sequence: a truncated E2 82 gives two.
            out.push_back(kReplacement);
            ++pos;
        } else {
            out.push_back(d.codePoint);
            pos += d.length;
        }
    }
    return out;
}

bool isUnicodeWhiteSpace(char32_t c) {
    switch (c) {
        case 0x0009:
        case 0x000A:
        case 0x000B:
        case 0x000C:
        case 0x000D:
        case 0x0020:
        case 0x0085:
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // U+200B, the zero width space, is just past this range and does not count as white
            // space.
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string trimUnicodeWhiteSpace(std::string_view text) {
    // Walk forward over leading white space, remembering where the last non-space ended.
    std::size_t pos = 0;
    std::size_t begin = text.size();
    std::size_t end = 0;
    bool seenContent = false;
    while (pos < text.size()) {
        Decoded d = decodeAt(text, pos);
        // A malformed byte counts as one byte of content, so it stops trimming at either end.
        std::size_t length = d.length == 0 ? 1 : d.length;
        bool space = d.length != 0 && isUnicodeWhiteSpace(d.codePoint);
        if (!space) {
            if (!seenContent) {
                begin = pos;
                seenContent = true;
            }
            // Moves after every non-space, so inner spaces stay and trailing ones drop out: " a b
            // " gives begin 1, end 4 and "a b".
            end = pos + length;
        }
        pos += length;
    }
    // Covers empty text and text made only of white space, where begin and end were never set from
    // content.
    if (!seenContent) {
        return {};
    }
    return std::string(text.substr(begin, end - begin));
}

// The first pass sums the sizes so that the second appends without reallocating.
std::string joinText(std::initializer_list<std::string_view> pieces) {
    std::size_t length = 0;
    for (std::string_view piece : pieces) {
        length += piece.size();
    }
    std::string text;
    text.reserve(length);
    for (std::string_view piece : pieces) {
        text.append(piece);
    }
    return text;
}

}  // namespace kl
