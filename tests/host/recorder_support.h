#pragma once

// Reading what the stand-in tool (arg_recorder) recorded.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kl::host::testing {

struct Recording {
    std::uint32_t pid = 0;
    std::string workingFolder;  // as the tool saw it
    std::vector<std::string> args;
    // Windows only: the arguments as the C runtime split them (args are CommandLineToArgvW's).
    std::optional<std::vector<std::string>> runtimeArgs;
};

// Waits until the tool started as `pid` has written its record into `dir` (watching the
// folder for the rename that completes it) or `timeout` has passed.
std::optional<Recording> waitForRecording(
    const std::filesystem::path& dir, std::uint32_t pid,
    std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The record in `file`, nullopt while there is none.
std::optional<Recording> readRecording(const std::filesystem::path& file);

// The finished records in `dir`, whoever wrote them.
std::vector<std::string> recordNames(const std::filesystem::path& dir);

// The stand-in tool's executable.
std::filesystem::path argRecorder();

}  // namespace kl::host::testing
