/*
 * Turns the record files of started tools into Recording values and waits for them to appear. Each
 * file is named after a pid, and waitForRecording calls readRecording on it until it parses or the
 * time is up, sleeping between tries on Windows and blocking on a folder watch elsewhere. A
 * missing file and one without a complete first line both count as not there yet. No state is kept
 * between calls.
 */
#include "recorder_support.h"

#include <optional>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include "tests/support/file_bytes.h"

namespace kl::host::testing {

// Reads a text such as "pid 42\ncwd /w\n2:hi\n0:\n", which gives pid 42, folder /w and the
// arguments "hi" and "". The cwd line may be absent.
std::optional<Recording> readRecording(const std::filesystem::path& file) {
    std::optional<std::string> read = kl::testing::readFileBytes(file);
    if (!read) {
        return std::nullopt;
    }
    std::string text = std::move(*read);
    Recording recording;
    std::size_t lineEnd = text.find('\n');
    if (text.rfind("pid ", 0) != 0 || lineEnd == std::string::npos) {
        return std::nullopt;
    }
    recording.pid = static_cast<std::uint32_t>(std::stoul(text.substr(4, lineEnd - 4)));
    std::size_t pos = lineEnd + 1;
    if (text.compare(pos, 4, "cwd ") == 0) {
        std::size_t end = text.find('\n', pos);
        recording.workingFolder = text.substr(pos + 4, end - pos - 4);
        pos = end + 1;
    }
    std::vector<std::string>* into = &recording.args;
    while (pos < text.size()) {
        // Cannot be confused with an argument, since those begin with their length in digits. From
        // here on the entries go to the second list, which exists even if none follow.
        if (text.compare(pos, 4, "crt\n") == 0) {
            recording.runtimeArgs.emplace();
            into = &*recording.runtimeArgs;
            pos += 4;
            continue;
        }
        std::size_t colon = text.find(':', pos);
        std::size_t length = std::stoul(text.substr(pos, colon - pos));
        into->push_back(text.substr(colon + 1, length));
        // Skips the colon, the counted bytes and the line break: for "2:hi\n" at 0 the colon is at
        // 1 and the next entry at 5. Counting lets arguments contain line breaks.
        pos = colon + 1 + length + 1;
    }
    return recording;
}

#ifdef _WIN32

std::optional<Recording> waitForRecording(const std::filesystem::path& dir, std::uint32_t pid,
                                          std::chrono::milliseconds timeout) {
    const std::filesystem::path file = dir / std::to_string(pid);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<Recording> found;
    // The file is read before the clock is checked, so even a zero timeout gets one try.
    while (!(found = readRecording(file)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return found;
}

std::filesystem::path argRecorder() {
    // The tests' own folder: the recorder is built next to them.
    wchar_t self[32768];
    DWORD length = ::GetModuleFileNameW(nullptr, self, 32768);
    return std::filesystem::path(std::wstring(self, length)).parent_path() / "kl_arg_recorder.exe";
}

#else

std::optional<Recording> waitForRecording(const std::filesystem::path& dir, std::uint32_t pid,
                                          std::chrono::milliseconds timeout) {
    const std::filesystem::path file = dir / std::to_string(pid);
    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(watch, dir.c_str(), IN_MOVED_TO);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<Recording> found;
    // Check after the watch is in place, so a record that lands in between is not missed.
    while (!(found = readRecording(file))) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd waiting{watch, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left.count())) > 0) {
            char events[4096];
            // Empties the queue, or the next poll would return at once for old events. The watch
            // is non-blocking, so read fails when nothing is left and the loop ends.
            while (::read(watch, events, sizeof events) > 0) {
            }
        }
    }
    ::close(watch);
    return found;
}

std::filesystem::path argRecorder() {
    return KL_ARG_RECORDER;
}

#endif

std::vector<std::string> recordNames(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        // Finished records have a bare pid as their name; names with a dot are left out.
        if (name.find('.') == std::string::npos) {
            names.push_back(name);
        }
    }
    return names;
}

}  // namespace kl::host::testing
