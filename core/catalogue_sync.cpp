/*
 * Fetches the tool list, judges its signature and age, and folds the outcome into the hub's state.
 * syncCatalogue starts fetchCatalogue, which requests the list and, when a public key is set, its
 * signature; judgeCatalogue turns both into one result. That result reaches the caller as an
 * updater, which runs applyCatalogueSync on the state current at that moment. There an accepted
 * list passes through reconcileRuntime, detectUpdates and logSyncSucceeded in this order, while a
 * failure adds a log entry and, for a refusal, its message. The state functions return a new state
 * and leave their input alone.
 */
#include "core/catalogue_sync.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/time.h"
#include "core/activity_log.h"
#include "core/url.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/loop.h"
#include "platform/random.h"

namespace kl {

namespace {

// The result is a view into `text`, so the caller's string must outlive it.
std::string_view trimmed(std::string_view text) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool isSuccessStatus(int status) {
    return status >= 200 && status <= 299;
}

// Statuses a tool cannot keep across a restart or a new catalogue: nothing follows a
// started tool, and an uninstall cut short by closing the hub is undone.
bool isTransientStatus(const ToolStatus& status) {
    // Downloading is left out because it may still be true: reconcileRuntime decides it from the
    // tool's download tasks.
    return status == ToolStatusKind::Launching || status == ToolStatusKind::Running ||
           status == ToolStatusKind::Uninstalling;
}

// Looks at the installed version alone, so a pending update is not restored here; detectUpdates
// marks it again by comparing versions.
ToolStatus restingStatus(const ToolLifecycleState& state) {
    return state.installedVersion ? ToolStatus(ToolStatusKind::Installed)
                                  : ToolStatus(ToolStatusKind::Available);
}

// The position of the first record of each tool id, so that a catalogue of thousands of
// tools is matched with its states in one pass. The views point into `states`.
std::unordered_map<std::string_view, std::size_t> firstStateIndex(
    const std::vector<ToolLifecycleState>& states) {
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(states.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
        // emplace leaves an existing key alone, so with the same id at positions 0 and 3 the index
        // holds 0.
        index.emplace(states[i].toolId, i);
    }
    return index;
}

// lifecycleStateFor, with the lookup through the index.
ToolLifecycleState stateFor(const std::vector<ToolLifecycleState>& states,
                            const std::unordered_map<std::string_view, std::size_t>& index,
                            const ToolManifest& manifest) {
    auto found = index.find(manifest.id);
    if (found == index.end()) {
        return defaultLifecycleState(manifest);
    }
    ToolLifecycleState state = states[found->second];
    // A record stored without a latest version takes the one the catalogue lists; one that has a
    // version keeps it, and detectUpdates replaces it when it finds an update.
    if (state.latestVersion.empty()) {
        state.latestVersion = manifest.version;
    }
    return state;
}

}  // namespace

std::string catalogueRequestUrl(std::string_view address, std::string_view releaseChannel) {
    std::optional<Url> url = parseUrl(address);
    if (!url) {
        // An address that does not parse is returned as it stands, without the channel and
        // platform parameters.
        return std::string(address);
    }
    setQueryParameters(*url, {{"channel", std::string(releaseChannel)},
                              {"platform", std::string(kWindowsPlatform)}});
    return url->href();
}

HubError catalogueAddressEmptyError() {
    HubError error;
    error.code = HubErrorCode::ManifestFetchFailed;
    error.localizedMessage = LocalizedText::of(
        "工具列表地址为空，暂时无法同步。", "The tool list address is empty, so sync cannot run.");
    error.retryable = false;
    return error;
}

HubError catalogueNoResponseError(std::string_view failureText) {
    HubError error;
    error.code = HubErrorCode::ManifestFetchFailed;
    error.localizedMessage =
        LocalizedText::of("工具列表同步失败，请检查网络连接后重试。",
                          "Tool list sync failed. Check the network connection and try again.");
    // logSyncFailed copies this metadata into the log entry, so the transport's own text is kept
    // there beside the general message.
    error.metadata = Json{{"error", failureText}};
    error.retryable = false;
    return error;
}

HubError catalogueStatusError(int status) {
    HubError error;
    error.code = HubErrorCode::ManifestFetchFailed;
    std::string number = std::to_string(status);
    error.localizedMessage =
        LocalizedText::of("工具列表暂时不可用，错误码 " + number + "。",
                          "The tool list is temporarily unavailable. Error " + number + ".");
    error.metadata = Json{{"status", status}};
    error.retryable = false;
    return error;
}

// Parses the whole document first and filters by channel afterwards, so an invalid document fails
// whatever channel is asked for.
CatalogueFetchResult catalogueFromBody(std::string_view body, std::string_view releaseChannel,
                                       std::string_view syncTime) {
    Result<ManifestList, std::string> list = parseManifestListText(body);
    if (!list) {
        // The parse error travels as text, not as a HubError, so applyCatalogueSync logs it
        // without recording a refusal.
        return fail(CatalogueFailure(std::move(list).error()));
    }
    CatalogueSyncResult result;
    result.documentGeneratedAt = std::move(list->generatedAt);
    // The sync time stands in for the display of a date the document does not give.
    // documentGeneratedAt stays empty in that case, so the age check is not fed the local time.
    result.generatedAt = result.documentGeneratedAt.value_or(std::string(syncTime));
    result.manifests = std::move(list->manifests);
    // No tool left after this is still a success, with an empty list.
    std::erase_if(result.manifests, [releaseChannel](const ToolManifest& manifest) {
        return enumText(manifest.channel) != releaseChannel;
    });
    return result;
}

// Starts from an empty state and fills it member by member, so a member added to HubRuntimeState
// is lost at each sync unless it is carried over here. Tasks come first, because the tools'
// statuses are decided from the tasks that remain.
HubRuntimeState reconcileRuntime(const HubRuntimeState& state,
                                 const std::vector<ToolManifest>& manifests) {
    HubRuntimeState next;

    next.downloadTasks.reserve(state.downloadTasks.size());
    for (const DownloadTask& task : state.downloadTasks) {
        if (task.sourceMode != kCatalogueSourceMode) {
            continue;
        }
        DownloadTask kept = task;
        // Security members are held normalised already; an error message without any text
        // is an empty value and goes.
        if (kept.errorMessage && kept.errorMessage->members.empty()) {
            kept.errorMessage.reset();
        }
        next.downloadTasks.push_back(std::move(kept));
    }
    // Bounding comes before the active tools are collected, so a task dropped here cannot hold its
    // tool in Downloading.
    next.downloadTasks = boundDownloadTasks(std::move(next.downloadTasks));

    // The views point into next.downloadTasks, which must not change from here on.
    std::unordered_set<std::string_view> toolsWithActiveTask;
    for (const DownloadTask& task : next.downloadTasks) {
        if (isUnfinishedTaskStatus(task.status)) {
            toolsWithActiveTask.insert(task.toolId);
        }
    }
    auto index = firstStateIndex(state.lifecycleStates);
    next.lifecycleStates.reserve(manifests.size());
    // Gives one state per manifest, in catalogue order. A tool the hub has no record of gets a
    // default one.
    for (const ToolManifest& manifest : manifests) {
        ToolLifecycleState tool = stateFor(state.lifecycleStates, index, manifest);
        if (isTransientStatus(tool.status)) {
            tool.status = restingStatus(tool);
        } else if (tool.status == ToolStatusKind::Downloading &&
                   !toolsWithActiveTask.contains(manifest.id)) {
            tool.status = restingStatus(tool);
        }
        next.lifecycleStates.push_back(std::move(tool));
    }
    // A tool the catalogue no longer lists but whose files are installed stays known (it can
    // still be opened and uninstalled, and an update is found if it comes back) until it is
    // uninstalled. Nothing offers an update from a catalogue without it.
    std::unordered_set<std::string_view> listed;
    listed.reserve(manifests.size());
    for (const ToolManifest& manifest : manifests) {
        listed.insert(manifest.id);
    }
    for (const ToolLifecycleState& stored : state.lifecycleStates) {
        // A stored tool that is neither installed nor listed is left out, and its record ends
        // here.
        if (!stored.installedVersion || listed.contains(stored.toolId)) {
            continue;
        }
        listed.insert(stored.toolId);  // the first record of a tool is its record
        ToolLifecycleState tool = stored;
        // A download still under way keeps its status. Any other status, UpdateAvailable included,
        // becomes Installed, since the check above let through installed tools alone.
        if (!(tool.status == ToolStatusKind::Downloading &&
              toolsWithActiveTask.contains(tool.toolId))) {
            tool.status = restingStatus(tool);
        }
        next.lifecycleStates.push_back(std::move(tool));
    }

    // Sorted and cut here because mergeLogEntries, when nothing is added, returns its list
    // untouched.
    next.auditLogs = sortLogEntries(state.auditLogs);

    // The sessions at the front of the list are the ones kept.
    std::size_t sessions = std::min(state.launchSessions.size(), kMaxLaunchSessions);
    next.launchSessions.assign(state.launchSessions.begin(),
                               state.launchSessions.begin() + static_cast<long>(sessions));
    return next;
}

// Marks tools whose installed version differs from the listed one and logs each of them, or logs a
// single line when there are none. It runs after reconcileRuntime, which has already cleared
// leftover Launching, Running and Uninstalling statuses.
HubRuntimeState detectUpdates(const HubRuntimeState& state,
                              const std::vector<ToolManifest>& manifests, const Clock& clock,
                              Random& random) {
    HubRuntimeState next = state;
    std::vector<AuditLogEntry> noted;
    // The keys are views into next.lifecycleStates, so the loop may change a record's status and
    // version but not its id, nor the length of the list.
    auto index = firstStateIndex(next.lifecycleStates);
    for (const ToolManifest& manifest : manifests) {
        auto found = index.find(manifest.id);
        // A tool without a record is not installed, so it has no update.
        if (found == index.end()) {
            continue;
        }
        // The record itself is updated in place: the same change upsertLifecycleState
        // makes, without copying the list once per tool.
        ToolLifecycleState& tool = next.lifecycleStates[found->second];
        bool busy = tool.status == ToolStatusKind::Downloading ||
                    tool.status == ToolStatusKind::Launching ||
                    tool.status == ToolStatusKind::Uninstalling;
        // Versions are compared as equal or not, without an order: 2.0 installed against 1.9
        // listed counts as an update too.
        if (!tool.installedVersion || *tool.installedVersion == manifest.version || busy) {
            continue;
        }
        tool.status = ToolStatusKind::UpdateAvailable;
        tool.latestVersion = manifest.version;
        noted.push_back(toolLogEntry(
            LogCategory(LogCategoryKind::Update),
            toolDisplayName(manifest, kLocaleZhCN) + " 发现 " + manifest.version + " 更新",
            toolDisplayName(manifest, kLocaleEnUS) + " found update " + manifest.version, manifest,
            LogStatus(LogStatusKind::Started), clock, random));
    }
    // An update skipped because its tool is busy is not in `noted`, so this line can be written
    // while a download is running.
    if (noted.empty()) {
        noted.push_back(hubLogEntry(LogCategory(LogCategoryKind::Download),
                                    "工具列表已同步，暂无可用更新",
                                    "Tool list synced with no available updates",
                                    LogStatus(LogStatusKind::Succeeded), clock, random));
    }
    next.auditLogs = mergeLogEntries(next.auditLogs, noted);
    return next;
}

HubRuntimeState logSyncSucceeded(const HubRuntimeState& state, const CatalogueSyncResult& result,
                                 const CatalogueSyncSettings& settings, const Clock& clock,
                                 Random& random) {
    // Counts the tools left after the channel filter, not all those in the document.
    std::string count = std::to_string(result.manifests.size());
    Json metadata = {{"channel", settings.releaseChannel},
                     {"manifestCount", result.manifests.size()},
                     {"sourceMode", result.mode}};
    HubRuntimeState next = state;
    // Merged after the entries of detectUpdates, so it stands ahead of them when the timestamps
    // are equal.
    next.auditLogs = mergeLogEntries(
        state.auditLogs,
        {hubLogEntry(LogCategory(LogCategoryKind::Update),
                     "工具列表已同步，发现 " + count + " 个工具",
                     "Tool list synced with " + count + " tools",
                     LogStatus(LogStatusKind::Succeeded), clock, random, std::move(metadata))});
    return next;
}

HubRuntimeState logSyncFailed(const HubRuntimeState& state, const CatalogueFailure& failure,
                              const Clock& clock, Random& random) {
    // The failure may hold a ready HubError or plain text; the toHubError overloads bring each
    // alternative to the same form.
    HubError error = std::visit([](const auto& f) { return toHubError(f); }, failure);
    // find gives a null pointer for a language the error has no text in, and the entry then gets
    // an empty message in that language.
    const std::string* zh = error.localizedMessage.find(kLocaleZhCN);
    const std::string* en = error.localizedMessage.find(kLocaleEnUS);
    HubRuntimeState next = state;
    next.auditLogs = mergeLogEntries(
        state.auditLogs,
        {hubLogEntry(LogCategory(LogCategoryKind::Update), zh != nullptr ? *zh : std::string(),
                     en != nullptr ? *en : std::string(), LogStatus(LogStatusKind::Failed), clock,
                     random, error.metadata)});
    return next;
}

// `current` is a copy to work on. On failure its manifests and sources go back unchanged, so the
// hub keeps the last accepted list.
CataloguePair applyCatalogueSync(CataloguePair current, const CatalogueFetchResult& outcome,
                                 const CatalogueSyncSettings& settings, const Clock& clock,
                                 Random& random) {
    if (!outcome) {
        // A failure that is not a refusal, such as a lost connection, leaves an earlier refusal
        // message in place.
        if (const HubError* error = std::get_if<HubError>(&outcome.error());
            error != nullptr && isCatalogueRefusal(error->code)) {
            current.refusal = error->localizedMessage;
        }
        current.runtime = logSyncFailed(current.runtime, outcome.error(), clock, random);
        return current;
    }
    // Another sync may have accepted a newer or signed list from the same address meanwhile.
    if (std::optional<HubError> refused = catalogueRefusal(
            findCatalogueSource(current.sources, outcome->sourceAddress), settings.signaturePolicy,
            outcome->signature, outcome->documentGeneratedAt)) {
        // Nothing of the refused list is taken over, although it passed the same check when it was
        // fetched.
        current.refusal = refused->localizedMessage;
        current.runtime = logSyncFailed(current.runtime, *refused, clock, random);
        return current;
    }
    const std::vector<ToolManifest>& manifests = outcome->manifests;
    // Reconciling first matters: detectUpdates skips busy tools, so a stale Downloading status
    // would hide an update.
    HubRuntimeState runtime = reconcileRuntime(current.runtime, manifests);
    runtime = detectUpdates(runtime, manifests, clock, random);
    runtime = logSyncSucceeded(runtime, *outcome, settings, clock, random);
    CatalogueSources sources =
        recordAcceptedCatalogue(current.sources, outcome->sourceAddress, outcome->signature,
                                outcome->documentGeneratedAt, isoTimestamp(clock.nowMs()));
    // The empty last member clears the refusal left by an earlier sync.
    return CataloguePair{manifests, std::move(runtime), std::move(sources), std::nullopt};
}

namespace {

// A status that says the server has no signature for the list.
bool meansNoSignature(int status) {
    // Another failing status, 500 say, leaves open whether a signature exists, and fetchSignature
    // reports it as Unobtainable.
    return status == 403 || status == 404 || status == 410;
}

// What the signature request found.
struct SignatureAnswer {
    // Absent means the server said there is none; Unobtainable means it could not be found out.
    // judgeCatalogue treats the second as the first unless a signature is required.
    enum class Kind { Text, Absent, Unobtainable } kind = Kind::Absent;
    std::string text;    // Text
    std::string detail;  // Unobtainable: why
};

// The list's body judged with its signature answer: verified over the exact bytes first,
// parsed only after that, and its age checked against what was known at the start.
CatalogueFetchResult judgeCatalogue(const std::string& body, const SignatureAnswer& answer,
                                    const CatalogueSyncSettings& settings,
                                    const std::string& address, const std::string& syncTime) {
    // An address seen for the first time stands as a source with nothing known yet, so a
    // refusal names it.
    const CatalogueSource unknown{address, "", ""};
    // Points into `settings` or at the local above, so it must not be kept beyond this call.
    const CatalogueSource* known = settings.knownSource ? &*settings.knownSource : &unknown;
    // Stays NotChecked when no public key is set, and the answer is then ignored.
    CatalogueSignature signature = CatalogueSignature::NotChecked;
    if (!trimWhiteSpace(settings.trustedPublicKeyPem).empty()) {
        switch (answer.kind) {
            case SignatureAnswer::Kind::Text: {
                Result<bool, std::string> valid =
                    verifyCatalogueSignature(body, answer.text, settings.trustedPublicKeyPem);
                // An error here means the check could not be carried out; a false value below
                // means it was, and the signature does not match.
                if (!valid) {
                    return fail(
                        CatalogueFailure(catalogueSignatureUnavailableError(valid.error())));
                }
                // A signature that does not match fails the list whatever the policy says, unlike
                // an absent one, which the policy decides on.
                if (!*valid) {
                    return fail(CatalogueFailure(catalogueSignatureInvalidError(
                        "the signature does not match the list received")));
                }
                signature = CatalogueSignature::Valid;
                break;
            }
            case SignatureAnswer::Kind::Unobtainable:
                // Reports the reason the fetch failed. Falling through to Absent would lose that
                // detail.
                if (catalogueSignatureRequired(known, settings.signaturePolicy)) {
                    return fail(
                        CatalogueFailure(catalogueSignatureUnavailableError(answer.detail)));
                }
                signature = CatalogueSignature::Absent;
                break;
            case SignatureAnswer::Kind::Absent:
                signature = CatalogueSignature::Absent;
                break;
        }
    }
    // A missing or unusable signature refuses the list before it is read.
    if (signature != CatalogueSignature::Valid) {
        if (std::optional<HubError> refused =
                catalogueRefusal(known, settings.signaturePolicy, signature, std::nullopt)) {
            return fail(CatalogueFailure(std::move(*refused)));
        }
    }
    CatalogueFetchResult result = catalogueFromBody(body, settings.releaseChannel, syncTime);
    if (!result) {
        return result;
    }
    // applyCatalogueSync looks the source up by this address and records the accepted list under
    // it.
    result->sourceAddress = address;
    result->signature = signature;
    if (std::optional<HubError> refused = catalogueRefusal(
            known, settings.signaturePolicy, signature, result->documentGeneratedAt)) {
        return fail(CatalogueFailure(std::move(*refused)));
    }
    return result;
}

// Fetches the signature of the list at `address`, then hands the answer to `done`.
void fetchSignature(HttpClient& http, const std::string& address,
                    std::function<void(SignatureAnswer)> done) {
    HttpRequest request;
    request.url = catalogueSignatureUrl(address);
    // A signature is small, so it has a limit of its own, apart from that of the list.
    request.maxBodyBytes = kMaxCatalogueSignatureBytes;
    HttpHandlers handlers;
    handlers.onDone = [done = std::move(done)](HttpResult result) {
        SignatureAnswer answer;
        if (!result) {
            const HttpError& error = result.error();
            // A failed request may still carry a status, unless there was no response at all. With
            // 404 it counts as Absent even though the result is an error.
            if (error.kind != HttpErrorKind::NoResponse && meansNoSignature(error.status)) {
                answer.kind = SignatureAnswer::Kind::Absent;
            } else {
                answer.kind = SignatureAnswer::Kind::Unobtainable;
                answer.detail = "the signature could not be fetched: " + error.message;
            }
        } else if (isSuccessStatus(result->status())) {
            answer.kind = SignatureAnswer::Kind::Text;
            answer.text = std::move(result->body);
        } else if (meansNoSignature(result->status())) {
            answer.kind = SignatureAnswer::Kind::Absent;
        } else {
            answer.kind = SignatureAnswer::Kind::Unobtainable;
            answer.detail =
                "the signature request answered status " + std::to_string(result->status());
        }
        done(std::move(answer));
    };
    http.start(std::move(request), std::move(handlers));
}

}  // namespace

// Gives an empty string when the setting is blank. Otherwise this text is what is requested,
// recorded with the result and looked up among the known sources, so all three must come from
// here.
std::string catalogueSourceAddress(const CatalogueSyncSettings& settings) {
    std::string_view address = trimmed(settings.remoteManifestUrl);
    return address.empty() ? std::string() : catalogueRequestUrl(address, settings.releaseChannel);
}

// Each branch ends by handing one result to `done`: through the loop when no request is made,
// otherwise from the HTTP handlers. The clock and HTTP client are captured by reference and must
// outlive the requests; the settings are copied.
void fetchCatalogue(const CatalogueSyncPorts& ports, const CatalogueSyncSettings& settings,
                    std::function<void(CatalogueFetchResult)> done) {
    std::string address = catalogueSourceAddress(settings);
    if (address.empty()) {
        ports.loop.post([done = std::move(done)] {
            done(fail(CatalogueFailure(catalogueAddressEmptyError())));
        });
        return;
    }
    // A key of nothing but white space counts as no key, by the same test as in judgeCatalogue.
    // The two must agree, or a fetched signature would go unused.
    const bool checksSignature = !trimWhiteSpace(settings.trustedPublicKeyPem).empty();
    if (!checksSignature) {
        // Nothing to check with: when no unchecked list can be accepted, none is fetched.
        if (std::optional<HubError> refused = catalogueRefusal(
                nullptr, settings.signaturePolicy, CatalogueSignature::NotChecked, std::nullopt)) {
            ports.loop.post([done = std::move(done), refused = std::move(*refused)] {
                done(fail(CatalogueFailure(refused)));
            });
            return;
        }
    }
    HttpRequest request;
    request.url = std::move(address);
    request.headers = {{"Accept", "application/json"}};
    request.maxBodyBytes = kMaxCatalogueBytes;

    HttpHandlers handlers;
    // The address is copied out of the request here, before the request is moved into start below.
    // The lambda is mutable so that it can move `done` and the settings on to the signature step.
    handlers.onDone = [done = std::move(done), settings, address = request.url, checksSignature,
                       &clock = ports.clock, &http = ports.http](HttpResult result) mutable {
        if (!result) {
            const HttpError& error = result.error();
            // A status of 0 is treated as no response too, so the user is not shown an error
            // number of 0.
            if (error.kind == HttpErrorKind::NoResponse || error.status == 0) {
                done(fail(CatalogueFailure(catalogueNoResponseError(error.message))));
            } else if (!isSuccessStatus(error.status)) {
                // The status decides before the body is read.
                done(fail(CatalogueFailure(catalogueStatusError(error.status))));
            } else {
                // The status was a success but the request still failed, so its own message is
                // passed on as text.
                done(fail(CatalogueFailure(error.message)));
            }
            return;
        }
        if (!isSuccessStatus(result->status())) {
            done(fail(CatalogueFailure(catalogueStatusError(result->status()))));
            return;
        }
        // Taken when the list arrives, so the wait for the signature does not shift it.
        std::string syncTime = isoTimestamp(clock.nowMs());
        // Shared, because a std::function must be copyable and copies of the handler would
        // otherwise each carry the whole body. The bytes stay as received, which the signature
        // check depends on.
        auto body = std::make_shared<std::string>(std::move(result->body));
        if (!checksSignature) {
            // The default answer is only a placeholder: without a key judgeCatalogue does not look
            // at it.
            done(judgeCatalogue(*body, SignatureAnswer{}, settings, address, syncTime));
            return;
        }
        fetchSignature(http, address,
                       [done = std::move(done), body, settings = std::move(settings), address,
                        syncTime](SignatureAnswer answer) {
                           done(judgeCatalogue(*body, answer, settings, address, syncTime));
                       });
    };
    ports.http.start(std::move(request), std::move(handlers));
}

// `apply` is given a function instead of a finished state, because the hub's state may change
// while the requests run. The updater works from the state it is called with, so those changes are
// kept.
void syncCatalogue(const CatalogueSyncPorts& ports, const CatalogueSyncSettings& settings,
                   std::function<void(CatalogueUpdater)> apply) {
    fetchCatalogue(ports, settings,
                   [apply = std::move(apply), settings, &clock = ports.clock,
                    &random = ports.random](CatalogueFetchResult outcome) {
                       // Copies of the updater share this one result. It is const, so running the
                       // updater again starts from the same outcome.
                       auto shared =
                           std::make_shared<const CatalogueFetchResult>(std::move(outcome));
                       // Holds references to the clock and the random source, so both must live
                       // until the updater's last run, not just until the fetch ends.
                       apply([shared, settings, &clock, &random](const CataloguePair& current) {
                           return applyCatalogueSync(current, *shared, settings, clock, random);
                       });
                   });
}

}  // namespace kl
