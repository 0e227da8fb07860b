#pragma once

// Shows an image file in a window of its own, outside the hub: the system's viewer for the
// file's type. The viewer gets the file and nothing else, so it cannot act on the hub.

#include <filesystem>
#include <string>

#include "base/result.h"

namespace kl {

class ImageViewer {
public:
    virtual ~ImageViewer() = default;
    // Asks the system to open `file`; fails with a description when no viewer could be
    // started. The viewer reads the file later, on its own.
    virtual Status<std::string> open(const std::filesystem::path& file) = 0;
};

}  // namespace kl
