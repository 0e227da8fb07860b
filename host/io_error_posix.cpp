// The I/O error text on POSIX systems: strerror_r of the errno value.

#include <string.h>

#include "host/io_error.h"

namespace kl::host {

namespace {

// strerror_r comes in two shapes; accept whichever the C library declares.
[[maybe_unused]] const char* describe(int result, const char* buffer) {
    return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* describe(const char* result, const char*) {
    return result;
}

}  // namespace

std::string ioErrorText(int code) {
    char buffer[256] = {};
    const char* text = describe(strerror_r(code, buffer, sizeof buffer), buffer);
    std::string result = text;
    result += " (os error ";
    result += std::to_string(code);
    result += ')';
    return result;
}

}  // namespace kl::host
