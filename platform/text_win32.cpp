/*
 * Converts text between UTF-8 and UTF-16 and turns Windows error codes into UTF-8 messages. The
 * conversions work one code point at a time, and the error functions build on narrow().
 */
#include "platform/text_win32.h"

#include <windows.h>

#include "base/unicode_text.h"

namespace kl::win32 {

std::wstring widen(std::string_view utf8) {
    std::wstring out;
    out.reserve(utf8.size());
    for (char32_t c : decodeUtf8(utf8)) {
        if (c < 0x10000) {
            out.push_back(static_cast<wchar_t>(c));
        } else {
            // Splits a code point above U+FFFF into two surrogates: U+1F600 leaves 0xF600, whose
            // upper bits give 0xD83D and lower ten bits 0xDE00.
            c -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
        }
    }
    return out;
}

std::string narrow(std::wstring_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t unit = static_cast<char16_t>(utf16[i]);
        bool high = unit >= 0xD800 && unit <= 0xDBFF;
        if (high && i + 1 < utf16.size()) {
            char32_t next = static_cast<char16_t>(utf16[i + 1]);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // The reverse: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. The
                // extra increment skips the second unit.
                appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
        }
        appendUtf8(out, unit);  // a lone surrogate keeps its three-byte form
    }
    return out;
}

std::string systemMessage(unsigned long code) {
    wchar_t* buffer = nullptr;
    // IGNORE_INSERTS leaves placeholders such as %1 as they are, since no arguments are supplied.
    // The system allocates the buffer, which is copied and then freed with LocalFree.
    DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) {
        return {};
    }
    std::wstring text(buffer, length);
    ::LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.pop_back();
    }
    return narrow(text);
}

std::string errorText(unsigned long code) {
    std::string text = systemMessage(code);
    if (text.empty()) {
        text = "Unknown error";
    }
    text += " (os error ";
    text += std::to_string(code);
    text += ')';
    return text;
}

}  // namespace kl::win32
