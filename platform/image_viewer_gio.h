#pragma once

// ImageViewer through GIO: the desktop's default application for the file's type.

#include "platform/image_viewer.h"

namespace kl {

class GioImageViewer final : public ImageViewer {
public:
    Status<std::string> open(const std::filesystem::path& file) override;
};

}  // namespace kl
