// The I/O error text on Windows: the system's message for the error code.

#include "host/io_error.h"
#include "platform/text_win32.h"

namespace kl::host {

std::string ioErrorText(int code) {
    std::string text = win32::systemMessage(static_cast<unsigned long>(code));
    if (text.empty()) {
        text = "Unknown error";
    }
    text += " (os error ";
    text += std::to_string(code);
    text += ')';
    return text;
}

}  // namespace kl::host
