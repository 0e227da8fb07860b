#include "core/diagnostics.h"

#include <cstdio>
#include <string>

namespace kl {

void warnToStderr(std::string_view text, std::string_view error) {
    std::string line(text);
    if (!error.empty()) {
        line += ' ';
        line += error;
    }
    line += '\n';
    // One write per line keeps lines from different threads whole.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace kl
