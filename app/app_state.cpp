/*
 * Builds and transforms the app state as plain values and classifies what a change means for
 * saving. The catalogue, receipts and kept versions sit behind shared pointers to constant data,
 * so copying the state copies pointers, and a change to the receipts or kept versions makes a new
 * map. A run starts from initialAppState, and the end of the load then goes through
 * applyLoadedDocument or markLocalStateLoaded.
 */
#include "app/app_state.h"

namespace kl {

// Every caller shares one static instance, so the default is never null and costs no new
// allocation per state.
Catalogue emptyCatalogue() {
    static const Catalogue empty = std::make_shared<const std::vector<ToolManifest>>();
    return empty;
}

Receipts noReceipts() {
    static const Receipts none = std::make_shared<const InstallReceipts>();
    return none;
}

Receipts withReceipt(const Receipts& receipts, const std::string& toolId,
                     const std::optional<InstallReceipt>& receipt) {
    // Copies the map, so states holding the old pointer keep seeing the old receipts. The given
    // pointer must not be null.
    auto next = std::make_shared<InstallReceipts>(*receipts);
    if (receipt) {
        (*next)[toolId] = *receipt;
    } else {
        next->erase(toolId);
    }
    return next;
}

KeptVersionsRef noKeptVersions() {
    static const KeptVersionsRef none = std::make_shared<const KeptVersions>();
    return none;
}

KeptVersionsRef withKeptVersion(const KeptVersionsRef& kept, const std::string& toolId,
                                const std::optional<KeptVersion>& version) {
    // Removing an absent entry returns the same pointer, so a comparison of pointers sees no
    // change.
    if (!version && kept->find(toolId) == kept->end()) {
        return kept;
    }
    auto next = std::make_shared<KeptVersions>(*kept);
    if (version) {
        (*next)[toolId] = *version;
    } else {
        next->erase(toolId);
    }
    return next;
}

AppState initialAppState(const HubConfig& config, const LocalKeyValues& keyValues, Random& random) {
    AppState state;
    state.settings = defaultSettings(config, initialLocale(keyValues));
    state.runtime = emptyRuntimeState();
    state.account = anonymousAccountState(currentDeviceId(keyValues, random));
    return state;
}

AppState applyLoadedDocument(const AppState& state, const LocalStateDocument& document,
                             AccountState account, const Clock& clock) {
    AppState next = state;
    next.runtime = endInterruptedTasks(document.runtime, clock);
    next.settings = document.settings;
    next.account = std::move(account);
    // Without a remembered password the dialog's fields stay as they were.
    if (next.settings.rememberLoginPassword) {
        next.signInDialog.email = next.settings.rememberedLoginEmail;
        next.signInDialog.password = next.settings.rememberedLoginPassword;
    }
    // Set in the same value as the settings and account, so an observer that sees the flag turn
    // true also sees the loaded data.
    next.localStateLoaded = true;
    return next;
}

AppState markLocalStateLoaded(const AppState& state) {
    if (state.localStateLoaded) {
        return state;
    }
    AppState next = state;
    next.localStateLoaded = true;
    return next;
}

namespace {

// Whether two versions of one task differ in nothing but what a progress report changes.
bool onlyProgressDiffers(const DownloadTask& before, const DownloadTask& after) {
    // Copies the three progress fields from the later task onto the earlier one and compares the
    // rest. Going from 10 to 20 bytes passes; if the task's state changed too, the two still
    // differ.
    DownloadTask progressed = before;
    progressed.downloadedBytes = after.downloadedBytes;
    progressed.progressPercent = after.progressPercent;
    progressed.updatedAt = after.updatedAt;
    return progressed == after;
}

}  // namespace

PersistedChange persistedChange(const AppState& before, const AppState& after) {
    // The tasks change most often and come first: a progress tick is told apart at the first
    // task, and the rest is compared only to make sure nothing else changed with it.
    const HubRuntimeState& a = before.runtime;
    const HubRuntimeState& b = after.runtime;
    bool progressed = false;
    // Equal sizes are also what makes indexing both lists with one counter valid below.
    if (a.downloadTasks.size() != b.downloadTasks.size()) {
        return PersistedChange::Other;
    }
    for (std::size_t i = 0; i < a.downloadTasks.size(); ++i) {
        if (a.downloadTasks[i] == b.downloadTasks[i]) {
            continue;
        }
        if (!onlyProgressDiffers(a.downloadTasks[i], b.downloadTasks[i])) {
            return PersistedChange::Other;
        }
        progressed = true;
    }
    // Checked even after progress was found: a tick that comes together with a changed setting
    // yields Other, not DownloadProgress.
    if (a.lifecycleStates != b.lifecycleStates || a.launchSessions != b.launchSessions ||
        a.auditLogs != b.auditLogs || before.settings != after.settings ||
        before.account != after.account) {
        return PersistedChange::Other;
    }
    return progressed ? PersistedChange::DownloadProgress : PersistedChange::None;
}

}  // namespace kl
