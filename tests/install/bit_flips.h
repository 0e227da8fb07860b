#pragma once

// Single-bit flips of a signed package and of its signature, each checked the way the
// install run checks a downloaded package (checkPackageSignature over the package file).
// Shared by the test (10,000 flips of each) and the long run in tests/long.

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "base/encoding.h"
#include "core/install_pipeline.h"
#include "platform/crypto.h"
#include "tests/support/file_bytes.h"

namespace kl::testing {

struct FlipTally {
    std::uint64_t packageFlips = 0;
    std::uint64_t signatureFlips = 0;
    std::uint64_t accepted = 0;  // flips whose check said ok: must stay 0
    std::uint64_t refused = 0;   // not ok: "signature-invalid"
    std::uint64_t failures = 0;  // the check failed outright (never ok either)
    bool originalAccepted = false;
    std::string problem;  // set when the run could not be set up
};

// Signs a random package of `packageBytes` with a fresh key of `algorithm`, then checks
// `flips` packages with one bit flipped and `flips` signatures with one bit flipped (bit
// positions from `seed`). The signature goes as hexadecimal and as "base64:" text in turn.
inline FlipTally runBitFlips(SignatureAlgorithm algorithm, std::uint64_t flips, std::uint64_t seed,
                             const std::filesystem::path& folder, std::size_t packageBytes = 4096) {
    FlipTally tally;
    crypto::SignatureScheme scheme = algorithm == SignatureAlgorithm::Ed25519
                                         ? crypto::SignatureScheme::Ed25519
                                         : crypto::SignatureScheme::RsaPssSha256;
    auto privateKey = crypto::generatePrivateKeyPem(scheme);
    if (!privateKey) {
        tally.problem = privateKey.error();
        return tally;
    }
    auto publicKey = crypto::publicKeyPemOf(*privateKey);
    if (!publicKey) {
        tally.problem = publicKey.error();
        return tally;
    }
    std::mt19937_64 random(seed);
    std::string package(packageBytes, '\0');
    for (char& c : package) {
        c = static_cast<char>(random());
    }
    auto signature = crypto::sign(scheme, *privateKey, package);
    if (!signature) {
        tally.problem = signature.error();
        return tally;
    }
    std::filesystem::path file = folder / "package.bin";
    ToolPackage tool;
    tool.signatureAlgorithm = algorithm;
    auto check = [&](const std::string& signatureText) {
        tool.signature = signatureText;
        auto result = checkPackageSignature(tool, PackageContent(file), *publicKey);
        if (!result) {
            ++tally.failures;
            return false;
        }
        return result->ok;
    };
    auto encoded = [](const std::string& bytes, std::uint64_t i) {
        return i % 2 == 0 ? hexEncode(bytes) : "base64:" + base64Encode(bytes);
    };

    if (!writeFileBytes(file, package)) {
        tally.problem = "cannot write " + file.string();
        return tally;
    }
    tally.originalAccepted = check(encoded(*signature, 0)) && check(encoded(*signature, 1));
    if (!tally.originalAccepted) {
        return tally;
    }
    const std::uint64_t failuresBefore = tally.failures;
    // One byte of the file changed in place and changed back after the check (rewriting the
    // whole file each time would mostly measure the file system).
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        tally.problem = "cannot open " + file.string();
        return tally;
    }
    auto putByte = [&](std::uint64_t at, char value) {
        return ::pwrite(fd, &value, 1, static_cast<off_t>(at)) == 1;
    };
    for (std::uint64_t i = 0; i < flips; ++i) {
        // The package on disk with one bit flipped, the signature as signed.
        std::uint64_t bit = random() % (package.size() * 8);
        char flipped = static_cast<char>(package[bit / 8] ^ (1 << (bit % 8)));
        if (!putByte(bit / 8, flipped)) {
            tally.problem = "cannot write " + file.string();
            break;
        }
        ++tally.packageFlips;
        if (check(encoded(*signature, i))) {
            ++tally.accepted;
        } else {
            ++tally.refused;
        }
        if (!putByte(bit / 8, package[bit / 8])) {
            tally.problem = "cannot write " + file.string();
            break;
        }
    }
    ::close(fd);
    if (!tally.problem.empty()) {
        return tally;
    }
    if (!check(encoded(*signature, 0))) {
        tally.problem = "the package was not restored after the flips";
        return tally;
    }
    for (std::uint64_t i = 0; i < flips; ++i) {
        // The package as signed, the signature with one bit flipped.
        std::string flipped = *signature;
        std::uint64_t bit = random() % (flipped.size() * 8);
        flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
        ++tally.signatureFlips;
        if (check(encoded(flipped, i))) {
            ++tally.accepted;
        } else {
            ++tally.refused;
        }
    }
    // Failures were counted among the refusals; keep them apart for the report.
    tally.refused -= tally.failures - failuresBefore;
    return tally;
}

}  // namespace kl::testing
