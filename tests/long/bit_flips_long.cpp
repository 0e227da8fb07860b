// The long form of the single-bit flip proof: many flips of a signed package and of its
// signature, for both signature schemes, none of which may be accepted.
//
//   kl_long_bit_flips [--flips N] [--seed S]     (default: 1,000,000 flips of each)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "tests/install/bit_flips.h"
#include "tests/state/temp_folder.h"

// Returns 0 only if both schemes could be run and neither accepted a flipped bit. A scheme that
// fails does not stop the other from running.
int main(int argc, char** argv) {
    std::uint64_t flips = 1'000'000;
    // The seed is printed with the result, so a run that started from a random one can be repeated
    // through --seed.
    std::uint64_t seed = std::random_device{}();
    // Options are read as name and value pairs. An unknown name is skipped with its value, and a
    // last name without a value is ignored: in "--flips 5 --seed", i = 3 fails 3 + 1 < 4, so the
    // random seed stays.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--flips") == 0) {
            flips = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (std::strcmp(argv[i], "--seed") == 0) {
            seed = std::strtoull(argv[i + 1], nullptr, 10);
        }
    }
    int status = 0;
    for (auto algorithm : {kl::SignatureAlgorithm::Ed25519, kl::SignatureAlgorithm::RsaPssSha256}) {
        kl::testing::TempFolder temp;
        auto start = std::chrono::steady_clock::now();
        kl::testing::FlipTally tally =
            kl::testing::runBitFlips(algorithm, flips, seed, temp.path());
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const char* name =
            algorithm == kl::SignatureAlgorithm::Ed25519 ? "ed25519" : "rsa-pss-sha256";
        // If the unflipped package is refused too, refusing the flipped ones proves nothing, so
        // this counts as a failure and not as zero accepted.
        if (!tally.problem.empty() || !tally.originalAccepted) {
            std::printf(
                "%s: cannot run (%s)\n", name,
                tally.problem.empty() ? "the unflipped package is refused" : tally.problem.c_str());
            status = 1;
            continue;
        }
        std::printf(
            "%s: seed %llu, %llu package flips, %llu signature flips, %llu accepted, %llu "
            "refused, %llu check failures, %.1f s\n",
            name, static_cast<unsigned long long>(seed),
            static_cast<unsigned long long>(tally.packageFlips),
            static_cast<unsigned long long>(tally.signatureFlips),
            static_cast<unsigned long long>(tally.accepted),
            static_cast<unsigned long long>(tally.refused),
            static_cast<unsigned long long>(tally.failures), seconds);
        if (tally.accepted != 0) {
            status = 1;
        }
    }
    return status;
}
