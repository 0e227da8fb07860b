/*
 * Trims, collapses and measures UTF-8 text. The public functions walk the text through decodeOne,
 * one character at a time. A byte that does not decode is taken alone, is not white space, counts
 * as one UTF-16 unit and is copied unchanged, so broken input neither stops a walk nor gets
 * repaired.
 */
#include "account/text.h"

namespace kl {

namespace {

struct Decoded {
    char32_t codePoint = 0;
    std::size_t length = 1;  // bytes taken
    bool valid = false;
};

// The character at the start of `text` (which must not be empty).
Decoded decodeOne(std::string_view text) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative.
    auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        return {lead, 1, false};
    }
    // Checked before the loop so that byte(i) stays inside the text.
    if (text.size() < length) {
        return {lead, 1, false};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            // Only the lead byte is given up, so the walk resumes at the next byte: in E3 41 the
            // E3 is invalid and the "A" still counts.
            return {lead, 1, false};
        }
        // Each following byte adds six bits: E3 80 80 gives 3, then 0xC0, then 0x3000, the
        // ideographic space.
        value = (value << 6) | (byte(i) & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past Unicode's end. C0 A0 would give 0x20,
    // below the minimum 0x80, so it does not pass for a space.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {lead, 1, false};
    }
    return {value, length, true};
}

std::size_t unitsOf(const Decoded& d) {
    return d.valid && d.codePoint > 0xFFFF ? 2 : 1;
}

bool isWhiteSpaceAt(const Decoded& d) {
    // `valid` matters: a lone byte A0 keeps 0xA0 as its code point and would otherwise match the
    // no-break space.
    return d.valid && isWhiteSpaceCodePoint(d.codePoint);
}

}  // namespace

bool isWhiteSpaceCodePoint(char32_t c) {
    switch (c) {
        case 0x09:  // tab
        case 0x0A:  // line feed
        case 0x0B:  // vertical tab
        case 0x0C:  // form feed
        case 0x0D:  // carriage return
        case 0x20:
        case 0xA0:    // no-break space
        case 0x1680:  // ogham space mark
        case 0x2028:  // line separator
        case 0x2029:  // paragraph separator
        case 0x202F:  // narrow no-break space
        case 0x205F:  // medium mathematical space
        case 0x3000:  // ideographic space
        case 0xFEFF:  // byte order mark
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;  // en quad … hair space
    }
}

std::string trimText(std::string_view text) {
    // Start: skip leading white space.
    std::size_t begin = 0;
    while (begin < text.size()) {
        Decoded d = decodeOne(text.substr(begin));
        if (!isWhiteSpaceAt(d)) {
            break;
        }
        begin += d.length;
    }
    // End: the end of the last character that is not white space.
    std::size_t end = begin;
    // Scans forward because characters are decoded from their lead byte. For "  a b " begin is 2
    // and end moves to 3, then 5, giving "a b".
    for (std::size_t i = begin; i < text.size();) {
        Decoded d = decodeOne(text.substr(i));
        i += d.length;
        if (!isWhiteSpaceAt(d)) {
            end = i;
        }
    }
    return std::string(text.substr(begin, end - begin));
}

std::string collapseWhiteSpace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pendingSpace = false;
    for (std::size_t i = 0; i < text.size();) {
        Decoded d = decodeOne(text.substr(i));
        if (isWhiteSpaceAt(d)) {
            pendingSpace = true;
        } else {
            // A space is written only ahead of a later character, so leading and trailing runs
            // vanish.
            if (pendingSpace && !out.empty()) {
                out.push_back(' ');
            }
            pendingSpace = false;
            out.append(text.substr(i, d.length));
        }
        i += d.length;
    }
    return out;
}

std::size_t utf16Length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        Decoded d = decodeOne(text.substr(i));
        units += unitsOf(d);
        i += d.length;
    }
    return units;
}

std::string utf16Prefix(std::string_view text, std::size_t units) {
    std::size_t taken = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        Decoded d = decodeOne(text.substr(i));
        // A character is never split: "a😀b" with 2 units gives "a", since 1 + 2 exceeds 2, and the
        // "b" is not tried.
        if (taken + unitsOf(d) > units) {
            break;
        }
        taken += unitsOf(d);
        i += d.length;
    }
    return std::string(text.substr(0, i));
}

}  // namespace kl
