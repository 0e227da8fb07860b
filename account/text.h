#pragma once

// Text rules of the account and feedback client. Texts are UTF-8; lengths that the interface
// shows or limits are counted in UTF-16 code units, the unit the page's own inputs count in.
// White space is the page's notion of it: ASCII spaces, tabs and line breaks, no-break space,
// the byte order mark, the ideographic space (U+3000) and every other Unicode space separator,
// and the line and paragraph separators.
//
// Invalid UTF-8 never stops these functions: each byte of an invalid sequence counts as one
// character that is not white space.

#include <cstddef>
#include <string>
#include <string_view>

namespace kl {

[[nodiscard]] bool isWhiteSpaceCodePoint(char32_t c);

// The text without white space at either end.
[[nodiscard]] std::string trimText(std::string_view text);

// Every run of white space (line breaks, tabs and the ideographic space included) replaced by
// one ASCII space, then trimmed.
[[nodiscard]] std::string collapseWhiteSpace(std::string_view text);

// The number of UTF-16 code units the text takes: 2 for a character beyond U+FFFF, 1 for any
// other character and for each byte of an invalid sequence.
[[nodiscard]] std::size_t utf16Length(std::string_view text);

// The longest start of the text that takes at most `units` UTF-16 code units. A character that
// would be cut in half (one beyond U+FFFF straddling the limit) is left out whole.
[[nodiscard]] std::string utf16Prefix(std::string_view text, std::size_t units);

}  // namespace kl
