#pragma once

// The files built into the executable: the interface (compressed with zlib, served by the
// asset scheme) and the icon images. The table is written by the build step
// host/build_tools/embed_assets.cpp from ui/web/index.html, the interface script and style
// sources and the logo.

#include <cstddef>
#include <span>
#include <string_view>

namespace kl::host {

struct EmbeddedFile {
    // Absolute path under the interface origin, e.g. "/index.html" or
    // "/assets/app-3f2a9c01d4.js".
    std::string_view path;
    std::string_view contentType;
    // The zlib stream of the file and the length of the file itself.
    std::span<const unsigned char> compressed;
    std::size_t size;
};

std::span<const EmbeddedFile> embeddedInterfaceFiles();

// The window icon: the logo as a 1024 × 1024 8-bit RGBA PNG.
std::span<const unsigned char> embeddedWindowIconPng();

// The 16 × 16 application icon the window starts with.
std::span<const unsigned char> embeddedSmallIconPng();

// The Content-Security-Policy every interface page is served with (see embed_assets.cpp).
std::string_view embeddedPagePolicy();

}  // namespace kl::host
