// The 256 MiB tool the install benchmarks download: a package file of random bytes under a
// devserver packages folder, its digest, its Ed25519 signature with a new key, and the
// catalogue entry that offers it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "base/encoding.h"
#include "base/json.h"
#include "core/manifest.h"
#include "platform/crypto.h"

namespace kl::bench {

inline constexpr std::uint64_t kBigToolBytes = 256ull << 20;
// Where the devserver serves the package, under its packages folder.
inline constexpr std::string_view kBigToolPath = "/kitelane/packages/big/1.0.0/big-tool.bin";

struct BigToolPackage {
    std::filesystem::path root;      // a new folder; the caller removes it
    std::filesystem::path packages;  // the devserver's --packages folder
    std::filesystem::path file;
    std::string publicKeyPem;
    std::string signature;  // raw bytes
    std::string sha256;
};

// Writes the package into a new folder made from `tempPattern` (mkdtemp's form), the bytes
// drawn from a generator seeded with `seed`. Nullopt when the folder or the key cannot be made.
inline std::optional<BigToolPackage> makeBigToolPackage(std::string tempPattern,
                                                        std::uint64_t seed) {
    if (::mkdtemp(tempPattern.data()) == nullptr) {
        return std::nullopt;
    }
    BigToolPackage p;
    p.root = tempPattern;
    p.packages = p.root / "packages";
    std::filesystem::create_directories(p.packages / "big" / "1.0.0");
    p.file = p.packages / "big" / "1.0.0" / "big-tool.bin";
    crypto::Sha256 hasher;
    {
        std::ofstream out(p.file, std::ios::binary);
        std::mt19937_64 generator(seed);
        std::vector<std::uint64_t> block(1 << 17);
        for (std::uint64_t written = 0; written < kBigToolBytes; written += block.size() * 8) {
            for (auto& word : block) {
                word = generator();
            }
            std::string_view bytes(reinterpret_cast<const char*>(block.data()), block.size() * 8);
            hasher.update(bytes);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        if (!out) {
            return std::nullopt;
        }
    }
    auto key = crypto::generatePrivateKeyPem(crypto::SignatureScheme::Ed25519);
    if (!key) {
        return std::nullopt;
    }
    auto publicKey = crypto::publicKeyPemOf(*key);
    auto signature = crypto::signFile(crypto::SignatureScheme::Ed25519, *key, p.file);
    if (!publicKey || !signature) {
        return std::nullopt;
    }
    p.publicKeyPem = *publicKey;
    p.signature = *signature;
    p.sha256 = hasher.finishHex();
    return p;
}

// The catalogue entry of the package served at `url`.
inline ToolManifest bigToolManifest(const BigToolPackage& p, const std::string& url) {
    Json entry = {
        {"id", "big-tool"},
        {"name", "Big Tool"},
        {"displayName", {{"zh-CN", "大工具"}, {"en-US", "Big Tool"}}},
        {"summary", {{"zh-CN", "基准测试"}, {"en-US", "Benchmark"}}},
        {"category", "utilities"},
        {"version", "1.0.0"},
        {"publisher", "Kitelane Labs"},
        {"supportedPlatforms", Json::array({"windows"})},
        {"packages", Json::array({Json{{"platform", "windows"},
                                       {"downloadUrl", url},
                                       {"sizeBytes", kBigToolBytes},
                                       {"sha256", p.sha256},
                                       {"signature", hexEncode(p.signature)},
                                       {"signatureAlgorithm", "ed25519"},
                                       {"entryCommand", "big-tool.exe"},
                                       {"launchArgs", Json::array()}}})},
        {"permissions", Json::array()},
        {"aiCapabilities", Json::array()},
        {"minimumHubVersion", "0.1.0"},
        {"updatePolicy", {{"channel", "stable"}}},
        {"changelog", Json::array()},
        {"iconKey", "generic"},
    };
    return manifestFromJson(entry).value();
}

}  // namespace kl::bench
