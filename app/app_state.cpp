#include "app/app_state.h"

namespace kl {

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
    if (next.settings.rememberLoginPassword) {
        next.signInDialog.email = next.settings.rememberedLoginEmail;
        next.signInDialog.password = next.settings.rememberedLoginPassword;
    }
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

bool persistedStateChanged(const AppState& before, const AppState& after) {
    // The lists that change most often come first: a progress tick is found at the first
    // task instead of after comparing the whole activity log.
    const HubRuntimeState& a = before.runtime;
    const HubRuntimeState& b = after.runtime;
    return a.downloadTasks != b.downloadTasks || a.lifecycleStates != b.lifecycleStates ||
           a.launchSessions != b.launchSessions || a.auditLogs != b.auditLogs ||
           before.settings != after.settings || before.account != after.account;
}

}  // namespace kl
