#pragma once

// The tool manifest: one catalogue entry describing a tool, its texts, version, permissions,
// AI capabilities and packages; the manifest list document the catalogue endpoint serves;
// the validation that decides which entries the hub accepts; and the choice of the package
// the hub downloads, checks and starts.
//
// A ToolManifest only exists for an entry that passed isValidManifest. It is a typed view of
// the members the hub uses plus a digest of the whole entry as it arrived (unknown members
// included).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/open_enum.h"
#include "core/records.h"

namespace kl {

enum class ReleaseChannel { Stable, Beta, Internal };
template <>
struct EnumTexts<ReleaseChannel> {
    static constexpr std::array<std::string_view, 3> kTexts{"stable", "beta", "internal"};
};

enum class SignatureAlgorithm { Ed25519, RsaPssSha256 };
template <>
struct EnumTexts<SignatureAlgorithm> {
    static constexpr std::array<std::string_view, 2> kTexts{"ed25519", "rsa-pss-sha256"};
};

inline constexpr std::string_view kWindowsPlatform = "windows";

// A package that passed isValidPackage (so always a Windows package).
struct ToolPackage {
    std::string platform;
    std::string downloadUrl;
    double sizeBytes = 0;
    std::string sha256;     // hexadecimal, as written (case and white space untouched)
    std::string signature;  // hexadecimal or Base64, optionally prefixed "base64:"
    SignatureAlgorithm signatureAlgorithm = SignatureAlgorithm::Ed25519;
    std::string entryCommand;
    std::vector<std::string> launchArgs;  // in order

    bool operator==(const ToolPackage&) const = default;
};

struct AiCapability {
    std::string id;
    LocalizedText label;

    bool operator==(const AiCapability&) const = default;
};

struct ToolManifest {
    std::string id;
    std::string name;
    LocalizedText displayName;
    LocalizedText summary;
    std::string category;
    std::string version;
    std::string publisher;
    // The string elements of the arrays, in order; elements of other types are not shown
    // and are left out (they count in `entryDigest`).
    std::vector<std::string> supportedPlatforms;
    std::vector<std::string> permissions;
    std::vector<AiCapability> aiCapabilities;
    std::string minimumHubVersion;
    ReleaseChannel channel = ReleaseChannel::Stable;  // updatePolicy.channel
    // One text per element; an element that is not an object reads as a text without
    // members (localize gives "").
    std::vector<LocalizedText> changelog;
    std::string iconKey;
    // The package the hub uses: see windowsPackage.
    ToolPackage package;
    // A digest of the whole entry as it arrived (its compact JSON text, members in the order
    // they arrived). Nothing reads the entry beyond the typed members above, so only the
    // digest is kept: it tells two arrivals apart, so that an entry that changed only in
    // members the typed view leaves out is not the same manifest. The text itself would cost
    // a catalogue of a thousand tools about a megabyte. 64 bits: a collision could at worst
    // take such a change for none. 0 for a manifest not made by manifestFromJson.
    std::uint64_t entryDigest = 0;

    // Equal typed members and equal entries.
    bool operator==(const ToolManifest& other) const = default;
};

// An object whose "zh-CN" and "en-US" members are both strings; other members are allowed.
[[nodiscard]] bool isLocalizedText(const Json& value);

// An object with `platform` exactly "windows"; `downloadUrl`, `sha256`, `signature` and
// `entryCommand` strings; `sizeBytes` a number; `signatureAlgorithm` "ed25519" or
// "rsa-pss-sha256"; `launchArgs` an array of strings only. A package whose launch arguments
// hold anything else is not valid: dropping the odd elements would start the tool with
// arguments its publisher did not write.
[[nodiscard]] bool isValidPackage(const Json& value);

// An object whose `id` is a string and whose `label` satisfies isLocalizedText.
[[nodiscard]] bool isValidCapability(const Json& value);

// An object with: `id`, `name`, `category`, `version`, `publisher`, `minimumHubVersion`
// and `iconKey` strings (empty allowed); `displayName` and `summary` localized texts;
// `supportedPlatforms`, `permissions` and `changelog` arrays; `packages` an array with at
// least one valid package; `aiCapabilities` an array of valid capabilities (may be empty);
// `updatePolicy` an object whose `channel` is "stable", "beta" or "internal". Other members
// are ignored.
[[nodiscard]] bool isValidManifest(const Json& value);

// The manifest of a valid entry; nullopt when isValidManifest does not hold.
[[nodiscard]] std::optional<ToolManifest> manifestFromJson(const Json& entry);

// The valid manifests of a manifest list document, in document order; invalid entries are
// dropped silently. The document is an array of entries, or an object whose `manifests`
// member is an array of entries; anything else holds no entries. The rvalue form releases
// each entry of the document once its manifest is made, so the parsed document and the
// manifests are not both held whole at once.
[[nodiscard]] std::vector<ToolManifest> parseManifestList(const Json& document);
[[nodiscard]] std::vector<ToolManifest> parseManifestList(Json&& document);

// The document's `generatedAt` when the document is an object and that member is a string;
// else nullopt, and the caller uses the time of the sync.
[[nodiscard]] std::optional<std::string> manifestListGeneratedAt(const Json& document);

// A manifest list document read from its text.
struct ManifestList {
    std::vector<ToolManifest> manifests;     // as parseManifestList gives them
    std::optional<std::string> generatedAt;  // as manifestListGeneratedAt gives it
};

// The manifest list in a document's text: the same manifests and generatedAt as
// parseManifestList and manifestListGeneratedAt find in the parsed document. Each entry
// becomes its manifest as soon as the parser has read it and is dropped then, so the parsed
// document is never held whole: a catalogue of a thousand tools would otherwise hold a tree
// of several megabytes beside its manifests, and leave its freed nodes scattered between
// them. Fails as parseJson does for text that is not JSON.
[[nodiscard]] Result<ManifestList, std::string> parseManifestListText(std::string_view text);

// The package the hub downloads, checks, records and starts: the first element of
// `packages` that is a valid Windows package. The first Windows element may be incomplete
// while a later one is complete (validation accepts the manifest on account of the later
// one); taking the first complete one lets such a tool be installed instead of failing.
[[nodiscard]] const ToolPackage& windowsPackage(const ToolManifest& manifest);

}  // namespace kl
