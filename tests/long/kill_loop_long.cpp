// The long form of the crash proof: the kill loop of tests/reliability for many rounds.
//
//   kl_long_kill_loop [--kills N] [--target state|kv|tool|all] [--seed S]
//                     [--folder DIR] [--writer PATH]   (default: 10,000 kills of each target)
//
// Prints, per target, the kills, the acknowledged writes, torn files, lost writes and the
// leftovers of killed writers; exits 1 when any file was torn or any write lost.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "tests/reliability/kill_loop.h"
#include "tests/state/temp_folder.h"

int main(int argc, char** argv) {
    std::uint64_t kills = 10'000;
    std::string only = "all";
    std::uint64_t seed = std::random_device{}();
    std::string folder;
    std::string writer = KL_CRASH_WRITER;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--kills") == 0) {
            kills = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (std::strcmp(argv[i], "--target") == 0) {
            only = argv[i + 1];
        } else if (std::strcmp(argv[i], "--seed") == 0) {
            seed = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (std::strcmp(argv[i], "--folder") == 0) {
            folder = argv[i + 1];
        } else if (std::strcmp(argv[i], "--writer") == 0) {
            writer = argv[i + 1];
        }
    }
    int status = 0;
    for (const char* target : {"state", "kv", "tool"}) {
        if (only != "all" && only != target) {
            continue;
        }
        kl::testing::TempFolder temp;
        std::filesystem::path where =
            folder.empty() ? temp.path() : std::filesystem::path(folder) / target;
        std::filesystem::create_directories(where);
        kl::testing::KillTally tally;
        auto start = std::chrono::steady_clock::now();
        // One line per 500 kills, so that a run cut short still tells how far it got.
        auto report = [&](const kl::testing::KillTally& t) {
            double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::printf(
                "%s: seed %llu, %llu kills, %llu acknowledged writes, %llu checks, %llu torn "
                "files, %llu lost writes, %llu leftovers of killed writers, %.0f s\n",
                target, static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(t.kills),
                static_cast<unsigned long long>(t.acknowledged),
                static_cast<unsigned long long>(t.checked),
                static_cast<unsigned long long>(t.tornFiles),
                static_cast<unsigned long long>(t.lostWrites),
                static_cast<unsigned long long>(t.leftovers), seconds);
            std::fflush(stdout);
        };
        kl::testing::runKillLoop(writer, target, kills, where, seed, tally, report);
        report(tally);
        for (const std::string& problem : tally.problems) {
            std::printf("  %s\n", problem.c_str());
        }
        std::fflush(stdout);
        if (tally.tornFiles != 0 || tally.lostWrites != 0 || tally.kills != kills) {
            status = 1;
        }
    }
    return status;
}
