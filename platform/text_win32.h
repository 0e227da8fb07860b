#pragma once

// Text at the edge of the Windows API, which speaks UTF-16, while the hub keeps UTF-8.

#include <string>
#include <string_view>

namespace kl::win32 {

// UTF-8 as UTF-16. Bytes that are not well-formed UTF-8 become U+FFFD.
std::wstring widen(std::string_view utf8);

// UTF-16 as UTF-8. Windows names and values may hold a surrogate without its partner; it is
// written as its own three bytes, which are not valid UTF-8, so isValidUtf8 tells such text
// apart and nothing is silently replaced.
std::string narrow(std::wstring_view utf16);

// The system's description of the error `code` (GetLastError) in the system's display
// language, without the trailing line break; empty when the system has none.
std::string systemMessage(unsigned long code);

// The failure text of the error `code`: its system message ("Unknown error" when there is
// none) followed by " (os error N)", e.g. "Access is denied. (os error 5)".
std::string errorText(unsigned long code);

}  // namespace kl::win32
