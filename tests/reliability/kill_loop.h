#pragma once

// The kill loop of the crash proofs: starts kl_crash_writer again and again, kills it with
// SIGKILL at a random moment, and checks what it left: the document file must hold exactly
// one of the documents written (never a torn or mixed one), and never one older than the
// last write the writer acknowledged. Shared by the test (200 kills) and tests/long.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/reliability/crash_documents.h"
#include "tests/support/file_bytes.h"

namespace kl::testing {

struct KillTally {
    std::uint64_t kills = 0;
    std::uint64_t acknowledged = 0;     // writes the writers reported as done
    std::uint64_t checked = 0;          // files checked after a kill
    std::uint64_t tornFiles = 0;        // a file that is not exactly one document
    std::uint64_t lostWrites = 0;       // a file older than the last acknowledged write
    std::uint64_t leftovers = 0;        // temporary files or folders a killed writer left
    std::vector<std::string> problems;  // the first few, for the report
};

// Where a target's document lives, and the files a writer may leave beside it.
struct TargetFiles {
    std::vector<std::filesystem::path> documents;  // all must hold the same document
    std::filesystem::path leftoverFolder;
    std::string leftoverPrefix;
};

inline TargetFiles targetFiles(const std::string& target, const std::filesystem::path& folder) {
    if (target == "state") {
        return {{folder / "com.kitelane.hub" / "local-state.json"},
                folder / "com.kitelane.hub",
                ".local-state.json.tmp-"};
    }
    if (target == "kv") {
        return {{folder / "kv" / "kitelane.localState.v1"},
                folder / "kv",
                ".kitelane.localState.v1.tmp-"};
    }
    std::filesystem::path tool = folder / "data" / "installed-tools" / "tool";
    return {{tool / "current" / "tool.json"}, tool, ".staging-"};
}

// Checks the files after a kill; returns the sequence number they hold (0: none yet).
inline std::uint64_t checkAfterKill(const std::string& target, const std::filesystem::path& folder,
                                    std::uint64_t lastAcknowledged, KillTally& tally) {
    auto note = [&](std::string text) {
        if (tally.problems.size() < 10) {
            tally.problems.push_back(std::move(text));
        }
    };
    ++tally.checked;
    TargetFiles files = targetFiles(target, folder);
    std::optional<std::string> text = readFileBytes(files.documents.front());
    std::uint64_t seq = 0;
    if (!text) {
        if (lastAcknowledged > 0) {
            ++tally.lostWrites;
            note("after write " + std::to_string(lastAcknowledged) + ": no document");
        }
    } else if (std::optional<std::uint64_t> found = documentSeq(*text)) {
        seq = *found;
        if (seq < lastAcknowledged) {
            ++tally.lostWrites;
            note("after write " + std::to_string(lastAcknowledged) + ": document " +
                 std::to_string(seq));
        }
        // A tool placed from an archive carries its number in a second file: the version
        // must be whole, not a mix of two.
        if (target == "tool" && seq % 2 == 1) {
            std::optional<std::string> second =
                readFileBytes(files.documents.front().parent_path() / "seq.txt");
            if (second != std::to_string(seq)) {
                ++tally.tornFiles;
                note("document " + std::to_string(seq) + " beside seq.txt " +
                     second.value_or("(missing)"));
            }
        }
    } else {
        ++tally.tornFiles;
        note("after write " + std::to_string(lastAcknowledged) + ": a torn document of " +
             std::to_string(text->size()) + " bytes");
    }
    // What a killed writer left behind is counted and cleared, so that the loop can run
    // long without filling the disk.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(files.leftoverFolder, error)) {
        if (entry.path().filename().string().starts_with(files.leftoverPrefix)) {
            ++tally.leftovers;
            std::filesystem::remove_all(entry.path(), error);
        }
    }
    return seq;
}

// `progress`, when given, is called with the tally after every `progressEvery` rounds.
inline void runKillLoop(const std::string& writer, const std::string& target, std::uint64_t kills,
                        const std::filesystem::path& folder, std::uint64_t seed, KillTally& tally,
                        const std::function<void(const KillTally&)>& progress = {},
                        std::uint64_t progressEvery = 500) {
    std::mt19937_64 random(seed);
    std::uint64_t lastAcknowledged = 0;
    std::uint64_t next = 1;
    for (std::uint64_t round = 0; round < kills; ++round) {
        int acks[2];
        if (::pipe2(acks, O_CLOEXEC) != 0) {
            tally.problems.push_back("no pipe");
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, acks[1], 3);
        std::string from = std::to_string(next);
        std::string folderText = folder.string();
        std::vector<char*> argv = {const_cast<char*>(writer.c_str()),
                                   const_cast<char*>("--target"),
                                   const_cast<char*>(target.c_str()),
                                   const_cast<char*>("--folder"),
                                   folderText.data(),
                                   const_cast<char*>("--from"),
                                   from.data(),
                                   const_cast<char*>("--ack-fd"),
                                   const_cast<char*>("3"),
                                   nullptr};
        pid_t pid = 0;
        int spawned = ::posix_spawn(&pid, writer.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(acks[1]);
        if (spawned != 0) {
            ::close(acks[0]);
            tally.problems.push_back("cannot start " + writer);
            return;
        }
        // Half of the kills land at any moment after the start, half once the writer has
        // finished a first write (so that every round also kills a writer in full swing).
        using Clock = std::chrono::steady_clock;
        auto started = Clock::now();
        bool afterFirstWrite = random() % 2 == 0;
        auto delay = std::chrono::microseconds(random() % 30'000);
        Clock::time_point deadline = afterFirstWrite ? Clock::time_point::max() : started + delay;
        auto readAcks = [&](int timeoutMs) {
            pollfd poller{acks[0], POLLIN, 0};
            if (::poll(&poller, 1, timeoutMs) <= 0) {
                return false;
            }
            std::uint64_t seq = 0;
            ssize_t got = ::read(acks[0], &seq, sizeof seq);
            if (got != static_cast<ssize_t>(sizeof seq)) {
                return false;  // the writer ended
            }
            ++tally.acknowledged;
            lastAcknowledged = std::max(lastAcknowledged, seq);
            if (deadline == Clock::time_point::max()) {
                deadline = Clock::now() + delay;
            }
            return true;
        };
        while (Clock::now() < deadline && Clock::now() - started < std::chrono::seconds(20)) {
            auto left =
                deadline == Clock::time_point::max()
                    ? 50
                    : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                              .count() +
                          1;
            if (!readAcks(static_cast<int>(left)) && deadline != Clock::time_point::max() &&
                Clock::now() >= deadline) {
                break;
            }
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = 0;
                tally.problems.push_back("the writer ended by itself (status " +
                                         std::to_string(status) + ")");
                break;
            }
        }
        if (pid != 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            ++tally.kills;
        }
        // Acknowledgements the writer sent just before it died are still in the pipe.
        while (readAcks(0)) {
        }
        ::close(acks[0]);
        std::uint64_t found = checkAfterKill(target, folder, lastAcknowledged, tally);
        next = std::max(found, lastAcknowledged) + 1;
        if (progress && (round + 1) % progressEvery == 0) {
            progress(tally);
        }
        if (pid == 0) {
            return;  // a writer that fails by itself would fail every round
        }
    }
}

}  // namespace kl::testing
