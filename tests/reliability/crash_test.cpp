// Crash safety of every file the hub writes (the state file, the key/value store, a tool
// folder): a writer killed with SIGKILL at random moments never leaves a torn document or
// loses an acknowledged write, and a write, fsync or rename that fails leaves the previous
// document whole and is reported. The long run (10,000 kills) is in tests/long.

#include <cstdlib>
#include <map>
#include <random>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/reliability/kill_loop.h"
#include "tests/state/temp_folder.h"

namespace kl {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

const char* const kTargets[] = {"state", "kv", "tool"};

std::string targetName(const ::testing::TestParamInfo<const char*>& target) {
    return std::string(target.param) == "kv"      ? "KeyValueStore"
           : std::string(target.param) == "state" ? "StateFile"
                                                  : "ToolFolder";
}

// ---------------------------------------------------------------------------------------
// Kills

class KillLoop : public ::testing::TestWithParam<const char*> {};

TEST_P(KillLoop, TwoHundredKillsLeaveNoTornFileAndLoseNoAcknowledgedWrite) {
    TempFolder temp;
    const std::uint64_t seed = std::random_device{}();
    testing::KillTally tally;
    testing::runKillLoop(KL_CRASH_WRITER, GetParam(), 200, temp.path(), seed, tally);
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (const std::string& problem : tally.problems) {
        ADD_FAILURE() << problem;
    }
    EXPECT_EQ(tally.kills, 200u);
    EXPECT_EQ(tally.checked, 200u);
    EXPECT_EQ(tally.tornFiles, 0u);
    EXPECT_EQ(tally.lostWrites, 0u);
    // Half the rounds wait for a finished write before the kill, so the writers got on.
    EXPECT_GE(tally.acknowledged, 100u);
    std::printf(
        "%s: %llu kills, %llu acknowledged writes, %llu torn, %llu lost, %llu "
        "leftovers\n",
        GetParam(), static_cast<unsigned long long>(tally.kills),
        static_cast<unsigned long long>(tally.acknowledged),
        static_cast<unsigned long long>(tally.tornFiles),
        static_cast<unsigned long long>(tally.lostWrites),
        static_cast<unsigned long long>(tally.leftovers));
}

INSTANTIATE_TEST_SUITE_P(Targets, KillLoop, ::testing::ValuesIn(kTargets), targetName);

// ---------------------------------------------------------------------------------------
// Injected faults

struct WriterRun {
    std::string output;
    int status = -1;
};

// Runs the writer in its fault-test mode with the shim preloaded.
WriterRun runWriter(const std::string& target, const fs::path& folder, std::uint64_t oldSeq,
                    std::uint64_t newSeq, const std::string& fault) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        if (!entry.starts_with("LD_PRELOAD=") && !entry.starts_with("KL_IO_FAULT=") &&
            !entry.starts_with("ASAN_OPTIONS=")) {
            env.emplace_back(entry);
        }
    }
    env.push_back(std::string("LD_PRELOAD=") + KL_IO_FAULTS_LIB);
    env.push_back("KL_IO_FAULT=" + fault);
    // A sanitizer build wants its runtime first; the shim only passes calls on.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                  (asan != nullptr && *asan != '\0' ? ":" : "") + "verify_asan_link_order=0");
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string folderText = folder.string();
    std::string oldText = std::to_string(oldSeq);
    std::string newText = std::to_string(newSeq);
    std::vector<char*> argv = {const_cast<char*>(KL_CRASH_WRITER),
                               const_cast<char*>("--target"),
                               const_cast<char*>(target.c_str()),
                               const_cast<char*>("--folder"),
                               folderText.data(),
                               const_cast<char*>("--fault-test"),
                               oldText.data(),
                               newText.data(),
                               nullptr};
    int out[2];
    WriterRun run;
    if (::pipe(out) != 0) {
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, KL_CRASH_WRITER, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char buffer[4096];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        run.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    if (spawned == 0) {
        ::waitpid(pid, &run.status, 0);
    }
    return run;
}

// "name value" lines of the writer's report.
long reported(const std::string& output, const std::string& name) {
    std::size_t at = output.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::atol(output.c_str() + at + name.size() + 2);
}

class IoFaults : public ::testing::TestWithParam<const char*> {};

TEST_P(IoFaults, EachFailedWriteFsyncOrRenameKeepsTheOldDocumentAndIsReported) {
    const std::string target = GetParam();
    // Both package forms for a tool (a single file, then an archive and back); the largest
    // document and a small one for the other files.
    const std::pair<std::uint64_t, std::uint64_t> changes[] = {{14, 15}, {15, 16}};
    int injectedRuns = 0;
    long writes = 0;
    for (auto [oldSeq, newSeq] : changes) {
        std::map<std::string, long> calls;
        {
            TempFolder temp;
            WriterRun counted = runWriter(target, temp.path(), oldSeq, newSeq, "none:0:once");
            ASSERT_EQ(counted.status, 0) << counted.output;
            ASSERT_TRUE(counted.output.starts_with("ok\n")) << counted.output;
            for (const char* kind : {"write", "fsync", "rename"}) {
                calls[kind] = reported(counted.output, kind);
            }
        }
        // Every save puts its result in place with a rename. (A tool's single-file package is
        // linked into place, not written: its writes are counted over both changes below.)
        ASSERT_GE(calls["rename"], 1) << target;
        writes += calls["write"];
        for (const auto& [kind, count] : calls) {
            for (long k = 1; k <= count; ++k) {
                for (const char* mode : {"once", "sticky"}) {
                    std::string fault = kind + ":" + std::to_string(k) + ":" + mode;
                    SCOPED_TRACE(target + " " + std::to_string(oldSeq) + "→" +
                                 std::to_string(newSeq) + ", failing " + fault);
                    TempFolder temp;
                    WriterRun run = runWriter(target, temp.path(), oldSeq, newSeq, fault);
                    ASSERT_EQ(run.status, 0) << run.output;
                    ASSERT_EQ(reported(run.output, "injected") >= 1, true) << run.output;
                    ++injectedRuns;
                    testing::TargetFiles files = testing::targetFiles(target, temp.path());
                    std::optional<std::string> text =
                        testing::readFileBytes(files.documents.front());
                    ASSERT_TRUE(text);
                    std::optional<std::uint64_t> seq = testing::documentSeq(*text);
                    ASSERT_TRUE(seq) << "a torn document";
                    // What was reported is what happened: an error keeps the old document,
                    // success means the new one is in place.
                    if (run.output.starts_with("ok\n")) {
                        EXPECT_EQ(*seq, newSeq);
                    } else {
                        EXPECT_TRUE(run.output.starts_with("error: ")) << run.output;
                        EXPECT_GT(run.output.find('\n'), std::string("error: ").size());
                        EXPECT_EQ(*seq, oldSeq) << run.output;
                    }
                    if (target == "tool" && *seq % 2 == 1) {
                        EXPECT_EQ(testing::readFileBytes(files.documents.front().parent_path() /
                                                         "seq.txt"),
                                  std::to_string(*seq));
                    }
                    for (const auto& entry : fs::directory_iterator(files.leftoverFolder)) {
                        EXPECT_FALSE(
                            entry.path().filename().string().starts_with(files.leftoverPrefix))
                            << "left behind: " << entry.path();
                    }
                }
            }
        }
    }
    EXPECT_GE(writes, 1) << "a writer that writes nothing proves nothing";
    std::printf("%s: %d runs with an injected fault\n", target.c_str(), injectedRuns);
}

INSTANTIATE_TEST_SUITE_P(Targets, IoFaults, ::testing::ValuesIn(kTargets), targetName);

}  // namespace
}  // namespace kl
