#pragma once

// ImageViewer through GIO: the desktop's default application for the file's type; and, for
// tests of the real window, a program of the test's choosing started with the file.

#include "platform/image_viewer.h"

namespace kl {

class GioImageViewer final : public ImageViewer {
public:
    Status<std::string> open(const std::filesystem::path& file) override;
};

// Starts `program` with the file as its one argument (no shell) and leaves it running.
class ProgramImageViewer final : public ImageViewer {
public:
    explicit ProgramImageViewer(std::filesystem::path program) : m_program(std::move(program)) {}
    Status<std::string> open(const std::filesystem::path& file) override;

private:
    std::filesystem::path m_program;
};

}  // namespace kl
