#pragma once

// Catalogue sync: fetch the manifest list of the configured release channel, replace the
// catalogue held in memory, and bring the runtime state in line with it (lifecycle states
// rebuilt one per catalogue tool, states that cannot outlive a restart reset, updates
// detected, the outcome logged). A failed sync changes nothing but the log.
//
// The pure parts are functions of the runtime state. The effect, syncCatalogue, sends the
// request and hands back one updater that applies the whole outcome, catalogue and runtime
// state together, to whatever state is current when the answer arrives.
//
// Wiring in the shell (the one owner of the app state):
//
//     CatalogueSyncPorts ports{loop, http, clock, random};
//     syncCatalogue(ports, {settings.remoteManifestUrl, settings.releaseChannel},
//                   [&store](CatalogueUpdater apply) {
//                       store.update([apply](const AppState& s) {
//                           AppState next = s;
//                           CataloguePair pair = apply({s.catalogue, s.runtime});
//                           next.catalogue = std::move(pair.catalogue);
//                           next.runtime = std::move(pair.runtime);
//                           return next;
//                       });
//                   });

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "core/catalogue_trust.h"
#include "core/manifest.h"
#include "core/records.h"

namespace kl {

class Clock;
class HttpClient;
class Loop;
class Random;

// A catalogue body larger than this ends the sync with the failure entry.
inline constexpr std::uint64_t kMaxCatalogueBytes = 16u * 1024 * 1024;

inline constexpr std::string_view kCatalogueSourceMode = "remote";

// What a sync reads, taken when the sync starts.
struct CatalogueSyncSettings {
    std::string remoteManifestUrl;
    std::string releaseChannel = "stable";
    // The key the list's signature is checked with (PEM); empty: no signature is fetched.
    std::string trustedPublicKeyPem = {};
    CatalogueSignaturePolicy signaturePolicy = CatalogueSignaturePolicy::WhenOffered;
    // What was known about the list's address when the sync started: an answer is refused
    // before it is parsed when this already rules it out. The outcome is judged again against
    // what is known when it is applied (applyCatalogueSync).
    std::optional<CatalogueSource> knownSource = std::nullopt;
};

struct CatalogueSyncResult {
    // The document's generatedAt when it is a string, else the time of the sync.
    std::string generatedAt;
    // The valid manifests of the configured channel, in document order.
    std::vector<ToolManifest> manifests;
    std::string mode{kCatalogueSourceMode};
    // The address the list came from (catalogueRequestUrl), its signature and the document's
    // own generatedAt (nullopt when it has none), for the trust rules of catalogue_trust.h.
    std::string sourceAddress = {};
    CatalogueSignature signature = CatalogueSignature::NotChecked;
    std::optional<std::string> documentGeneratedAt = std::nullopt;

    bool operator==(const CatalogueSyncResult&) const = default;
};

// Why a fetch failed: a HubError for the empty address, a missing answer and an error
// status; the plain text of any other failure (a body that is not JSON, is too large or
// broke off), which logSyncFailed turns into the generic error with toHubError.
using CatalogueFailure = std::variant<HubError, std::string>;

using CatalogueFetchResult = Result<CatalogueSyncResult, CatalogueFailure>;

// The catalogue address with the query parameters `channel` (the release channel) and
// `platform` ("windows") set, each replacing every parameter of its name by one or appended,
// and the URL serialised again. An address that is not an absolute URL comes back
// unchanged.
[[nodiscard]] std::string catalogueRequestUrl(std::string_view address,
                                              std::string_view releaseChannel);

// The address a sync with `settings` requests (and under which its source is remembered):
// catalogueRequestUrl of the trimmed catalogue address; "" when that is blank.
[[nodiscard]] std::string catalogueSourceAddress(const CatalogueSyncSettings& settings);

// The HubErrors of the three fetch failures.
[[nodiscard]] HubError catalogueAddressEmptyError();
[[nodiscard]] HubError catalogueNoResponseError(std::string_view failureText);
[[nodiscard]] HubError catalogueStatusError(int status);

// The result of an answer body: parsed as JSON (plain failure text when it is not JSON),
// valid manifests of the channel kept in document order. `syncTime` stands in for a
// missing generatedAt.
[[nodiscard]] CatalogueFetchResult catalogueFromBody(std::string_view body,
                                                     std::string_view releaseChannel,
                                                     std::string_view syncTime);

// The runtime state made consistent with a new catalogue: only remote tasks kept (empty
// error messages removed, the history bounded by boundDownloadTasks), one lifecycle state per
// manifest in manifest order (launching, running and uninstalling reset to installed or
// available; downloading without an active task of the tool reset the same way), then the
// states of installed tools the list leaves out, in stored order and at rest ("installed",
// unless downloading with an active task); states of other tools not in the list are
// dropped. The log sorted and cut, at most 20 launch sessions.
[[nodiscard]] HubRuntimeState reconcileRuntime(const HubRuntimeState& state,
                                               const std::vector<ToolManifest>& manifests);

// Marks installed tools whose catalogue version differs (any difference, plain text) as
// "updateAvailable" with the catalogue version, unless they are downloading, launching or
// uninstalling, and logs one found-update entry per such tool in list order; when there is
// none, logs the no-updates entry instead.
[[nodiscard]] HubRuntimeState detectUpdates(const HubRuntimeState& state,
                                            const std::vector<ToolManifest>& manifests,
                                            const Clock& clock, Random& random);

// Logs the synced entry with the number of tools, the channel and the source mode.
[[nodiscard]] HubRuntimeState logSyncSucceeded(const HubRuntimeState& state,
                                               const CatalogueSyncResult& result,
                                               const CatalogueSyncSettings& settings,
                                               const Clock& clock, Random& random);

// Logs the failure entry with the texts and metadata of the failure as a HubError.
[[nodiscard]] HubRuntimeState logSyncFailed(const HubRuntimeState& state,
                                            const CatalogueFailure& failure, const Clock& clock,
                                            Random& random);

// The parts of the hub state that a sync changes.
struct CataloguePair {
    std::vector<ToolManifest> catalogue;
    HubRuntimeState runtime;
    // What the hub has accepted from each address (memory; kept in its own file).
    CatalogueSources sources = {};
    // The message of the last sync whose list the trust rules refused (a signature missing or
    // not valid, or a list older than one accepted), until a sync succeeds; memory only.
    std::optional<LocalizedText> refusal = std::nullopt;

    bool operator==(const CataloguePair&) const = default;
};

// The whole outcome of a sync applied to the then-current state: on success, unless the
// trust rules refuse the list against the sources current now (catalogueRefusal), the
// catalogue replaced, the runtime state reconciled, checked for updates and logged, in that
// order, and the acceptance recorded in the sources; on failure or refusal the catalogue and
// the sources kept and only the failure entry logged.
[[nodiscard]] CataloguePair applyCatalogueSync(CataloguePair current,
                                               const CatalogueFetchResult& outcome,
                                               const CatalogueSyncSettings& settings,
                                               const Clock& clock, Random& random);

// What the effects need from the outside. All must outlive the requests they start.
struct CatalogueSyncPorts {
    Loop& loop;
    HttpClient& http;
    const Clock& clock;
    Random& random;
};

// Fetches the catalogue: trims the address (empty: the address-empty failure, nothing
// sent), sends an uncached GET to catalogueRequestUrl and reads the answer (no answer, an
// error status or a body over kMaxCatalogueBytes: a failure). With a trusted key it then
// fetches the signature (catalogueSignatureUrl) and checks it over the exact bytes received:
// a signature that is not valid, or a missing one the policy or `knownSource` requires,
// refuses the list before it is parsed. Then the body is parsed (not JSON: a failure) and a
// signed list older than `knownSource` allows is refused. A signature answer of 403, 404 or
// 410 means the server offers none; no answer or another error status means it could not be
// fetched, which refuses the list only where a signature is required. `done` runs once,
// later, on the loop thread.
void fetchCatalogue(const CatalogueSyncPorts& ports, const CatalogueSyncSettings& settings,
                    std::function<void(CatalogueFetchResult)> done);

// A pure updater of the two parts a sync changes.
using CatalogueUpdater = std::function<CataloguePair(const CataloguePair&)>;

// One sync: fetchCatalogue, then `apply` runs once on the loop thread with the updater that
// applyCatalogueSync makes of the outcome. Syncs are independent: starting one while
// another runs starts a second fetch, and each applies its own outcome when it arrives.
void syncCatalogue(const CatalogueSyncPorts& ports, const CatalogueSyncSettings& settings,
                   std::function<void(CatalogueUpdater)> apply);

}  // namespace kl
