#pragma once

// Byte encodings the hub reads and writes: hexadecimal and Base64. Bytes are held in
// std::string (any byte value), as everywhere else in the hub.

#include <optional>
#include <string>
#include <string_view>

namespace kl {

// Two lower-case hexadecimal digits per byte.
[[nodiscard]] std::string hexEncode(std::string_view bytes);

// Whether `text` is non-empty, of even length and made of hexadecimal digits only (either
// case).
[[nodiscard]] bool isEvenHex(std::string_view text);

// The bytes of an even-length hexadecimal text (either case); nullopt for anything else.
[[nodiscard]] std::optional<std::string> hexDecode(std::string_view text);

// Standard Base64 with "=" padding.
[[nodiscard]] std::string base64Encode(std::string_view bytes);

// Base64 decoded leniently, the way web browsers decode it: ASCII white space (space, tab,
// line feed, form feed, carriage return) anywhere is ignored, and one or two trailing "="
// may be left out; any other character outside the standard alphabet, padding anywhere but
// at the end, or a length that leaves a single character over makes it fail (nullopt).
// Unused bits of the last character are ignored. The empty text gives no bytes.
[[nodiscard]] std::optional<std::string> forgivingBase64Decode(std::string_view text);

// Every byte other than ASCII letters, digits and - _ . ! ~ * ' ( ) as %XX (upper-case hex
// digits), the way a web page's encodeURIComponent writes a URL path segment or fragment.
[[nodiscard]] std::string encodeUriComponent(std::string_view text);

// The text with every %XX escape replaced by its byte; nullopt when an escape is cut short
// or not hexadecimal, or the bytes are not well-formed UTF-8.
[[nodiscard]] std::optional<std::string> decodeUriComponent(std::string_view text);

}  // namespace kl
