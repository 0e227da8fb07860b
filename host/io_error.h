#pragma once

#include <string>

namespace kl::host {

// The failure text of a file or process operation that failed with the system error `code`
// (an errno value; on Windows a GetLastError value): the system's description followed by
// " (os error N)", e.g. "Permission denied (os error 13)" or, on Windows,
// "Access is denied. (os error 5)".
std::string ioErrorText(int code);

}  // namespace kl::host
