#pragma once

// The few Unicode operations the hub needs on UTF-8 text.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kl {

// Whether `bytes` is well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence.
bool isValidUtf8(std::string_view bytes);

// The code points of `text`. Each byte that does not start a well-formed sequence counts as
// one U+FFFD, so every input gives an answer.
std::vector<char32_t> decodeUtf8(std::string_view text);

// Whether `c` has the Unicode White_Space property.
bool isUnicodeWhiteSpace(char32_t c);

// Appends the UTF-8 form of `c` (a lone surrogate too, as its three-byte form).
void appendUtf8(std::string& out, char32_t c);

// `text` without White_Space code points at either end. Malformed bytes are never trimmed.
std::string trimUnicodeWhiteSpace(std::string_view text);

// `text` with the capital letters of the scripts tool names and descriptions are written in
// turned into small ones: ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic and the
// full-width Latin letters. Everything else, malformed bytes included, is kept as it is, so
// the result has the same bytes wherever nothing changed.
std::string lowerCaseText(std::string_view text);

// The pieces one after the other.
std::string joinText(std::initializer_list<std::string_view> pieces);

}  // namespace kl
