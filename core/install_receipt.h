#pragma once

// The install receipt: what the hub verified and put in place, written inside the version
// folder it describes (installed-tools/<id>/current/.kitelane-receipt.json, the same folder
// the files were extracted into, so a version kept aside keeps its own receipt).
//
// Opening a tool starts the entry command with the launch arguments of its receipt, never
// what a later catalogue says: a catalogue can change them only through an update that
// installs a newly signed package (and writes a new receipt). The views show from it who
// signed what is installed.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/manifest.h"

namespace kl {

inline constexpr int kInstallReceiptVersion = 1;

struct InstallReceipt {
    std::string toolId;
    std::string version;
    // SHA-256 of the package file as received (64 lower-case hexadecimal digits).
    std::string packageSha256;
    std::uint64_t packageBytes = 0;
    SignatureAlgorithm signatureAlgorithm = SignatureAlgorithm::Ed25519;
    // SHA-256 of the DER bytes (SubjectPublicKeyInfo) of the key the signature verified with.
    std::string signerKeySha256;
    std::string entryCommand;
    std::vector<std::string> launchArgs;
    // When the signature check passed (ISO 8601 UTC).
    std::string verifiedAt;

    bool operator==(const InstallReceipt&) const = default;
};

// {"receiptVersion": 1, "toolId", "version", "packageSha256", "packageBytes",
//  "signatureAlgorithm", "signerKeySha256", "entryCommand", "launchArgs", "verifiedAt"}
Json toJson(const InstallReceipt& receipt);
// nullopt unless every member is there with its type (launchArgs: strings only) and
// receiptVersion is 1.
[[nodiscard]] std::optional<InstallReceipt> installReceiptFromJson(const Json& value);

// The SHA-256 fingerprint of a public key in PEM: 64 lower-case hexadecimal digits over its
// SubjectPublicKeyInfo DER bytes (the same bytes whatever the PEM's line breaks).
[[nodiscard]] Result<std::string, std::string> publicKeyFingerprint(std::string_view publicKeyPem);
// The short form shown beside a tool: the first 16 digits in groups of four
// ("3fa2 91c0 77de 4b10").
[[nodiscard]] std::string shortFingerprint(std::string_view fingerprint);

// The receipt of the tool's `current` version: nullopt when there is none (a tool installed
// before receipts existed, or not installed); a failure when one is there but cannot be read,
// is not a receipt, or names another tool.
[[nodiscard]] Result<std::optional<InstallReceipt>, std::string> readInstallReceipt(
    const std::filesystem::path& dataFolder, std::string_view toolId);

// The receipts of every installed tool that has a readable one, by tool id.
using InstallReceipts = std::map<std::string, InstallReceipt, std::less<>>;
[[nodiscard]] InstallReceipts readInstallReceipts(const std::filesystem::path& dataFolder);

// The version an update replaced, kept beside `current` (installed-tools/<id>/previous) so the
// tool can go back to it without the network: its receipt and the bytes its files take.
struct KeptVersion {
    InstallReceipt receipt;
    std::uint64_t bytes = 0;

    bool operator==(const KeptVersion&) const = default;
};
using KeptVersions = std::map<std::string, KeptVersion, std::less<>>;

// The tool's kept version: nullopt when there is none, or when its receipt cannot be read or
// names another tool (such a folder is never offered to go back to).
[[nodiscard]] std::optional<KeptVersion> readKeptVersion(const std::filesystem::path& dataFolder,
                                                         std::string_view toolId);
// Every tool's kept version that readKeptVersion accepts, by tool id.
[[nodiscard]] KeptVersions readKeptVersions(const std::filesystem::path& dataFolder);

}  // namespace kl
