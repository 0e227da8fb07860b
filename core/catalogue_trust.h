#pragma once

// Trust in a catalogue before anything of it is used.
//
// A publisher signs the manifest list exactly as published, with the key the hub trusts for
// packages, and puts the signature text beside it: at the catalogue's own address with ".sig"
// appended to its path (…/manifests.json.sig). The text takes the forms of a package
// signature (hexadecimal, or Base64 with or without "base64:"); the algorithm is the one the
// trusted key is for (an Ed25519 key: Ed25519; an RSA key: RSASSA-PSS with SHA-256).
//
// A sync fetches the list, then its signature, and checks the signature over the exact bytes
// received before the list is parsed. What the hub then accepts depends on the policy
// (CatalogueSignaturePolicy, from the build) and on what it has accepted from the same
// address before (CatalogueSources):
//
//   signature valid           accepted, unless its generatedAt is older than the newest
//                             signed catalogue accepted from the address (a replayed or frozen
//                             list); the address is then known as signed
//   signature not valid       refused (another key, an altered byte, another document)
//   no signature offered      refused when the policy requires one or the address is known
//                             as signed ("once signed, always signed"); else accepted, and it
//                             moves nothing of what is known about the address
//   no trusted key            refused when the policy requires a signature; else the
//                             signature is not fetched and the list is taken as unsigned
//
// A refusal is a sync failure like any other: one log entry, the catalogue shown stays.
//
// The sources are kept in a file of their own in the hub data folder (kCatalogueSourcesFile),
// not in the local state document: a document that fails its checks is dropped whole and an
// earlier hub rewrites it without members it does not know, and neither may quietly undo
// "once signed, always signed" or the freshness mark.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/hub_config.h"
#include "core/open_enum.h"
#include "core/records.h"

namespace kl {

template <>
struct EnumTexts<CatalogueSignaturePolicy> {
    static constexpr std::array<std::string_view, 2> kTexts{"whenOffered", "required"};
};

// What a sync learnt about the signature of the list it fetched.
enum class CatalogueSignature {
    NotChecked,  // the hub trusts no key, so no signature was fetched
    Absent,      // the server offers none
    Valid,       // valid for the exact bytes received
};
template <>
struct EnumTexts<CatalogueSignature> {
    static constexpr std::array<std::string_view, 3> kTexts{"notChecked", "absent", "valid"};
};

// The signature file is small; anything longer is not a signature.
inline constexpr std::size_t kMaxCatalogueSignatureBytes = 64 * 1024;

// What the hub has accepted from one catalogue address.
struct CatalogueSource {
    // The address as requested (catalogueRequestUrl: with its channel and platform).
    std::string address;
    // When a catalogue with a valid signature was first accepted from it; "" never.
    std::string signedSince;
    // The newest generatedAt of a signed catalogue accepted from it; "" none.
    std::string newestGeneratedAt;

    bool operator==(const CatalogueSource&) const = default;
};

// The addresses the hub has synced from, the one used last first.
struct CatalogueSources {
    std::vector<CatalogueSource> entries;

    bool operator==(const CatalogueSources&) const = default;
};

// At most this many addresses are remembered (the one used longest ago goes first); a hub
// follows one address, so this bound is only ever reached by hand-made addresses.
inline constexpr std::size_t kMaxCatalogueSources = 32;

// The file in the hub data folder.
inline constexpr std::string_view kCatalogueSourcesFile = "catalogue-sources.json";

// The record of `address`, or null.
[[nodiscard]] const CatalogueSource* findCatalogueSource(const CatalogueSources& sources,
                                                         std::string_view address);

// {"version": 1, "sources": [{"address", "signedSince", "newestGeneratedAt"}, …]}
Json toJson(const CatalogueSources& sources);
// Entries that are not objects with a string address are left out, and so are repeats of an
// address and entries beyond kMaxCatalogueSources; other members that are not strings read
// as "". A value that is not such an object gives no sources.
[[nodiscard]] CatalogueSources catalogueSourcesFromJson(const Json& value);

// Where the signature of the list at `requestUrl` is: ".sig" appended to the last segment of
// its path, the query kept. An address that is not an absolute URL gets ".sig" at its end.
[[nodiscard]] std::string catalogueSignatureUrl(std::string_view requestUrl);

// The refusals.
// Whether `code` is one of the refusals below.
[[nodiscard]] bool isCatalogueRefusal(HubErrorCode code);
[[nodiscard]] HubError catalogueSignatureMissingError(std::string_view address);
[[nodiscard]] HubError catalogueSignatureInvalidError(std::string_view detail);
[[nodiscard]] HubError catalogueSignatureUnavailableError(std::string_view detail);
[[nodiscard]] HubError catalogueStaleError(std::string_view received, std::string_view newest);

// Whether a list from an address must carry a valid signature: the policy requires one, or
// one was accepted there before ("once signed, always signed"). `known` may be null.
[[nodiscard]] bool catalogueSignatureRequired(const CatalogueSource* known,
                                              CatalogueSignaturePolicy policy);

// Whether a list may be used, given what is known about its address (`known`, may be null),
// the policy, what the sync learnt about its signature and the document's own generatedAt
// (nullopt when it has none). nullopt: accepted.
[[nodiscard]] std::optional<HubError> catalogueRefusal(
    const CatalogueSource* known, CatalogueSignaturePolicy policy, CatalogueSignature signature,
    const std::optional<std::string>& documentGeneratedAt);

// The sources after a list from `address` was accepted: a signed one marks the address as
// signed (since `now`) and raises its newest generatedAt; the address moves to the front. An
// unsigned one changes nothing.
[[nodiscard]] CatalogueSources recordAcceptedCatalogue(
    const CatalogueSources& sources, std::string_view address, CatalogueSignature signature,
    const std::optional<std::string>& documentGeneratedAt, std::string_view now);

// The signature text checked over `body` with the trusted key (PEM). True or false for a key
// that could be read; a key that cannot be read (or is of no supported type) is a failure.
// A signature text that cannot be decoded is not valid (false).
[[nodiscard]] Result<bool, std::string> verifyCatalogueSignature(std::string_view body,
                                                                 std::string_view signatureText,
                                                                 std::string_view publicKeyPem);

// The sources file of the hub data folder. A missing file is no sources; a file that cannot
// be read or parsed is a failure (the caller decides; the hub then starts without sources and
// says so on its diagnostics). Files over 1 MiB are refused.
[[nodiscard]] Result<CatalogueSources, std::string> loadCatalogueSources(
    const std::filesystem::path& dataFolder);
// Replaces the file as a whole (a new file renamed over the old one).
[[nodiscard]] Status<std::string> saveCatalogueSources(const std::filesystem::path& dataFolder,
                                                       const CatalogueSources& sources);

}  // namespace kl
