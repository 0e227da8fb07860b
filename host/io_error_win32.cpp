// The I/O error text on Windows: the system's message for the error code.

#include "host/io_error.h"
#include "platform/text_win32.h"

namespace kl::host {

std::string ioErrorText(int code) {
    return win32::errorText(static_cast<unsigned long>(code));
}

}  // namespace kl::host
