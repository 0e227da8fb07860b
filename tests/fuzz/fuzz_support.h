#pragma once

// Shared by the fuzz targets: input as text, and a check that stops the run with a message
// (libFuzzer saves the input that made it).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kl::fuzz {

inline std::string_view textOf(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void finding(const char* what) {
    std::fprintf(stderr, "FINDING: %s\n", what);
    std::abort();
}

inline void require(bool condition, const char* what) {
    if (!condition) {
        finding(what);
    }
}

}  // namespace kl::fuzz
