/*
 * Decides whether a downloaded catalogue may replace the current one, and remembers per address
 * what has been accepted. verifyCatalogueSignature checks the raw body against a public key,
 * catalogueRefusal weighs the signature outcome and the list's own time against the remembered
 * source, and recordAcceptedCatalogue returns updated sources once a list has been taken. These
 * functions keep no state: the sources are passed in, and changes come back as a new value. A
 * refusal has to be judged before the acceptance is recorded, because recording can raise the very
 * mark the judgement compares with. The remaining functions turn the sources into JSON and back
 * and load or save them in the data folder.
 */
#include "core/catalogue_trust.h"

#include "base/time.h"
#include "core/install_pipeline.h"
#include "core/url.h"
#include "platform/crypto.h"
#include "platform/data_file.h"

namespace kl {

namespace {

constexpr int kSourcesFileVersion = 1;
constexpr std::size_t kMaxSourcesFileBytes = 1024 * 1024;

// Shared builder of the refusal errors. The code is also written into `metadata` under
// "errorCode", so `metadata` must be a JSON object and an entry of that name would be overwritten.
HubError refusal(HubErrorCode code, std::string zh, std::string en, Json metadata) {
    HubError error;
    error.code = code;
    error.localizedMessage = LocalizedText::of(std::move(zh), std::move(en));
    metadata["errorCode"] = enumText(code);
    error.metadata = std::move(metadata);
    error.retryable = false;
    return error;
}

}  // namespace

// The match is on the exact text, so two spellings of one address count as two sources. The
// pointer refers into `sources.entries` and is valid only while that list lives unchanged; nullptr
// means nothing is remembered for the address.
const CatalogueSource* findCatalogueSource(const CatalogueSources& sources,
                                           std::string_view address) {
    for (const CatalogueSource& source : sources.entries) {
        if (source.address == address) {
            return &source;
        }
    }
    return nullptr;
}

// The keys must stay the same as those catalogueSourcesFromJson reads. Entries keep their order,
// which recordAcceptedCatalogue relies on to choose what drops out.
Json toJson(const CatalogueSources& sources) {
    Json entries = Json::array();
    for (const CatalogueSource& source : sources.entries) {
        entries.push_back(Json{{"address", source.address},
                               {"signedSince", source.signedSince},
                               {"newestGeneratedAt", source.newestGeneratedAt}});
    }
    return Json{{"version", kSourcesFileVersion}, {"sources", std::move(entries)}};
}

// Reads leniently: a missing or non-array "sources" gives an empty list, and one bad entry does
// not spoil the others.
CatalogueSources catalogueSourcesFromJson(const Json& value) {
    CatalogueSources sources;
    const Json* entries = jsonMember(value, "sources");
    if (entries == nullptr || !entries->is_array()) {
        return sources;
    }
    for (const Json& entry : *entries) {
        std::optional<std::string> address = jsonString(entry, "address");
        // An entry without an address cannot be looked up, and of duplicates the first wins, so
        // each address occurs at most once.
        if (!address || findCatalogueSource(sources, *address) != nullptr) {
            continue;
        }
        // Missing texts become empty, which the trust rules read as "never signed" and "no newest
        // time known".
        sources.entries.push_back(CatalogueSource{
            std::move(*address),
            jsonString(entry, "signedSince").value_or(""),
            jsonString(entry, "newestGeneratedAt").value_or(""),
        });
        if (sources.entries.size() == kMaxCatalogueSources) {
            break;
        }
    }
    return sources;
}

// The suffix goes on the path, not on the end of the text, so the query survives:
// "/list.json?channel=stable" becomes "/list.json.sig?channel=stable". Only an address that does
// not parse gets the suffix appended as plain text.
std::string catalogueSignatureUrl(std::string_view requestUrl) {
    std::optional<Url> url = parseUrl(requestUrl);
    if (!url) {
        return std::string(requestUrl) + ".sig";
    }
    if (url->hasOpaquePath) {
        url->opaquePath += ".sig";
    } else if (url->pathSegments.empty()) {
        url->pathSegments.push_back(".sig");
    } else {
        url->pathSegments.back() += ".sig";
    }
    return url->href();
}

// A new refusal code must be added here too, since the default quietly answers false for it.
bool isCatalogueRefusal(HubErrorCode code) {
    switch (code) {
        case HubErrorCode::CatalogueSignatureMissing:
        case HubErrorCode::CatalogueSignatureInvalid:
        case HubErrorCode::CatalogueSignatureUnavailable:
        case HubErrorCode::CatalogueStale:
            return true;
        default:
            return false;
    }
}

HubError catalogueSignatureMissingError(std::string_view address) {
    return refusal(HubErrorCode::CatalogueSignatureMissing,
                   "工具列表缺少发布者签名，已拒绝本次同步，当前列表保持不变。",
                   "The tool list arrived without its publisher signature, so this sync was "
                   "refused and the current list stays as it was.",
                   Json{{"address", address}});
}

HubError catalogueSignatureInvalidError(std::string_view detail) {
    return refusal(
        HubErrorCode::CatalogueSignatureInvalid,
        "工具列表的发布者签名校验未通过，列表可能已被篡改，已拒绝本次同步，当前列表保持不变。",
        "The tool list failed its publisher signature check and may have been "
        "tampered with, so this sync was refused and the current list stays as it was.",
        Json{{"error", detail}});
}

HubError catalogueSignatureUnavailableError(std::string_view detail) {
    return refusal(HubErrorCode::CatalogueSignatureUnavailable,
                   "暂时无法校验工具列表的发布者签名，已拒绝本次同步，请稍后重试。",
                   "The tool list's publisher signature could not be checked, so this sync was "
                   "refused. Try again later.",
                   Json{{"error", detail}});
}

// `received` is empty when the list named no time of its own; both texts go into the metadata
// unchanged.
HubError catalogueStaleError(std::string_view received, std::string_view newest) {
    return refusal(HubErrorCode::CatalogueStale,
                   "收到的工具列表比已接受的版本更旧，可能是过期或被重放的列表，已拒绝本次同步，当"
                   "前列表保持不变。",
                   "The tool list received is older than one already accepted and may be "
                   "outdated or replayed, so this sync was refused and the current list stays as "
                   "it was.",
                   Json{{"generatedAt", received}, {"newestGeneratedAt", newest}});
}

// One accepted signed list is enough to require signatures from that address from then on,
// whatever the policy says. `known` may be null for an address not seen before.
bool catalogueSignatureRequired(const CatalogueSource* known, CatalogueSignaturePolicy policy) {
    return policy == CatalogueSignaturePolicy::Required ||
           (known != nullptr && !known->signedSince.empty());
}

// Returns the error that refuses the list, or nullopt to let it through. Only a valid signature
// reaches the age check, because an unsigned time proves nothing about the list's age.
std::optional<HubError> catalogueRefusal(const CatalogueSource* known,
                                         CatalogueSignaturePolicy policy,
                                         CatalogueSignature signature,
                                         const std::optional<std::string>& documentGeneratedAt) {
    switch (signature) {
        case CatalogueSignature::NotChecked:
            if (policy == CatalogueSignaturePolicy::Required) {
                return catalogueSignatureUnavailableError("the hub trusts no signing key");
            }
            return std::nullopt;
        case CatalogueSignature::Absent:
            if (catalogueSignatureRequired(known, policy)) {
                return catalogueSignatureMissingError(known != nullptr ? known->address : "");
            }
            return std::nullopt;
        case CatalogueSignature::Valid:
            break;
    }
    if (known == nullptr || known->newestGeneratedAt.empty()) {
        return std::nullopt;
    }
    std::optional<std::int64_t> newest = parseIsoInstant(known->newestGeneratedAt);
    if (!newest) {
        return std::nullopt;  // a mark that cannot be read holds nothing back
    }
    // A signed list that does not say when it was made cannot show that it is not older.
    std::optional<std::int64_t> received =
        documentGeneratedAt ? parseIsoInstant(*documentGeneratedAt) : std::nullopt;
    // An equal time passes, so fetching the same list again is fine: with 200 as the newest
    // instant, 200 is accepted and 199 refused.
    if (!received || *received < *newest) {
        return catalogueStaleError(documentGeneratedAt.value_or(""), known->newestGeneratedAt);
    }
    return std::nullopt;
}

// Only validly signed lists leave a trace; otherwise the sources come back as they were.
CatalogueSources recordAcceptedCatalogue(const CatalogueSources& sources, std::string_view address,
                                         CatalogueSignature signature,
                                         const std::optional<std::string>& documentGeneratedAt,
                                         std::string_view now) {
    if (signature != CatalogueSignature::Valid) {
        return sources;
    }
    CatalogueSource source;
    if (const CatalogueSource* known = findCatalogueSource(sources, address)) {
        source = *known;
    } else {
        source.address = std::string(address);
    }
    // Set at the first signed acceptance and kept afterwards, because the copied entry already
    // carries it.
    if (source.signedSince.empty()) {
        source.signedSince = std::string(now);
    }
    std::optional<std::int64_t> received =
        documentGeneratedAt ? parseIsoInstant(*documentGeneratedAt) : std::nullopt;
    std::optional<std::int64_t> newest = parseIsoInstant(source.newestGeneratedAt);
    // The mark only moves forward, or replaces one that cannot be read. A list without a readable
    // time leaves it alone.
    if (received && (!newest || *received > *newest)) {
        source.newestGeneratedAt = *documentGeneratedAt;
    }
    CatalogueSources next;
    next.entries.reserve(std::min(sources.entries.size() + 1, kMaxCatalogueSources));
    // The accepted source goes first, so the list runs from the latest acceptance to the oldest.
    // When a new address meets a full list, the last entry, the one accepted longest ago, falls
    // out; a known address just moves to the front and displaces nobody.
    next.entries.push_back(std::move(source));
    for (const CatalogueSource& other : sources.entries) {
        if (next.entries.size() == kMaxCatalogueSources) {
            break;
        }
        if (other.address != address) {
            next.entries.push_back(other);
        }
    }
    return next;
}

// `body` must be the exact bytes received, since parsing and writing the JSON again could change
// them. A key that cannot be decoded or has no usable scheme gives failure text rather than false,
// which keeps a setup problem apart from a bad signature.
Result<bool, std::string> verifyCatalogueSignature(std::string_view body,
                                                   std::string_view signatureText,
                                                   std::string_view publicKeyPem) {
    Result<std::string, std::string> key = decodePublicKeyPem(publicKeyPem);
    if (!key) {
        return fail(std::move(key).error());
    }
    Result<crypto::SignatureScheme, std::string> scheme = crypto::schemeOfPublicKey(*key);
    if (!scheme) {
        return fail(std::move(scheme).error());
    }
    Result<std::string, std::string> signature = decodeSignatureText(signatureText);
    // Undecodable or empty signature text counts as a signature that does not match, not as a
    // failure of the check.
    if (!signature || signature->empty()) {
        return false;
    }
    return crypto::verify(*scheme, *key, *signature, body);
}

Result<CatalogueSources, std::string> loadCatalogueSources(
    const std::filesystem::path& dataFolder) {
    Result<std::optional<std::string>, std::string> text =
        readDataFile(dataFolder / std::string(kCatalogueSourcesFile), kMaxSourcesFileBytes);
    if (!text) {
        return fail(std::move(text).error());
    }
    // A successful read without any text is the normal start with nothing remembered, whereas a
    // failed read or broken JSON is reported, so the caller can tell lost memory from none.
    if (!*text) {
        return CatalogueSources{};
    }
    Result<Json, std::string> parsed = parseJson(**text);
    if (!parsed) {
        return fail("the catalogue sources file is not JSON: " + parsed.error());
    }
    return catalogueSourcesFromJson(*parsed);
}

Status<std::string> saveCatalogueSources(const std::filesystem::path& dataFolder,
                                         const CatalogueSources& sources) {
    return replaceDataFile(dataFolder / std::string(kCatalogueSourcesFile),
                           toJsonText(toJson(sources)));
}

}  // namespace kl
