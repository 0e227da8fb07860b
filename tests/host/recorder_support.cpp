#include "recorder_support.h"

#include <fstream>
#include <sstream>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace kl::host::testing {

namespace {

std::optional<Recording> parse(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    Recording recording;
    std::size_t lineEnd = text.find('\n');
    if (text.rfind("pid ", 0) != 0 || lineEnd == std::string::npos) {
        return std::nullopt;
    }
    recording.pid = static_cast<std::uint32_t>(std::stoul(text.substr(4, lineEnd - 4)));
    std::size_t pos = lineEnd + 1;
    while (pos < text.size()) {
        std::size_t colon = text.find(':', pos);
        std::size_t length = std::stoul(text.substr(pos, colon - pos));
        recording.args.push_back(text.substr(colon + 1, length));
        pos = colon + 1 + length + 1;
    }
    return recording;
}

}  // namespace

std::optional<Recording> waitForRecording(const std::filesystem::path& dir, std::uint32_t pid,
                                          std::chrono::milliseconds timeout) {
    const std::filesystem::path file = dir / std::to_string(pid);
    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(watch, dir.c_str(), IN_MOVED_TO);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<Recording> found;
    // Check after the watch is in place, so a record that lands in between is not missed.
    while (!(found = parse(file))) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd waiting{watch, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left.count())) > 0) {
            char events[4096];
            while (::read(watch, events, sizeof events) > 0) {
            }
        }
    }
    ::close(watch);
    return found;
}

std::vector<std::string> recordNames(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.find('.') == std::string::npos) {
            names.push_back(name);
        }
    }
    return names;
}

}  // namespace kl::host::testing
