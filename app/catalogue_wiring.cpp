#include "app/catalogue_wiring.h"

#include <chrono>

#include "app/shell_state.h"
#include "platform/heap.h"
#include "platform/loop.h"

namespace kl {

namespace {

// How long after a sync's outcome is applied the free memory goes back: by then the views
// have been drawn from the new catalogue and have freed what they made on the way.
constexpr std::chrono::milliseconds kReleaseHeapDelay{1500};

}  // namespace

AppState withCatalogueSync(const AppState& state, const CatalogueUpdater& updater) {
    CataloguePair pair = updater(CataloguePair{*state.catalogue, state.runtime,
                                               state.catalogueSources, state.catalogueRefusal});
    AppState next = state;
    if (pair.catalogue != *state.catalogue) {
        next.catalogue =
            std::make_shared<const std::vector<ToolManifest>>(std::move(pair.catalogue));
    }
    next.runtime = std::move(pair.runtime);
    next.catalogueSources = std::move(pair.sources);
    next.catalogueRefusal = std::move(pair.refusal);
    return withoutStaleSelection(next);
}

CatalogueWiring::CatalogueWiring(Store<AppState>& store, CatalogueWiringPorts ports)
    : m_store(store), m_ports(std::move(ports)) {
    if (m_ports.dataFolder.empty()) {
        return;
    }
    // A small file, read once before any sync can start. After a failed read the next
    // change replaces the file, so a damaged file heals.
    Result<CatalogueSources, std::string> loaded = loadCatalogueSources(m_ports.dataFolder);
    if (!loaded) {
        m_ports.warn(kWarnCatalogueSourcesUnreadable, loaded.error());
    } else {
        m_store.update([sources = std::move(loaded).value()](const AppState& state) {
            AppState next = state;
            next.catalogueSources = sources;
            return next;
        });
    }
    // From now on every change (a sync's) is written.
    m_observer = m_store.observe([this](const AppState& before, const AppState& after) {
        if (before.catalogueSources != after.catalogueSources) {
            save(after.catalogueSources);
        }
    });
}

CatalogueWiring::~CatalogueWiring() {
    m_lifetime.end();
    if (m_observer != 0) {
        m_store.unobserve(m_observer);
    }
}

void CatalogueWiring::sync() {
    const HubSettings& settings = m_store.state().settings;
    CatalogueSyncSettings syncSettings{settings.remoteManifestUrl, settings.releaseChannel,
                                       settings.trustedSignaturePublicKeyPem,
                                       m_ports.signaturePolicy};
    if (const CatalogueSource* known = findCatalogueSource(m_store.state().catalogueSources,
                                                           catalogueSourceAddress(syncSettings))) {
        syncSettings.knownSource = *known;
    }
    ++m_running;
    auto apply = m_lifetime.guard([this](CatalogueUpdater updater) {
        --m_running;
        this->apply(updater);
    });
    if (m_ports.http == nullptr) {
        CatalogueFetchResult outcome =
            fail(CatalogueFailure{catalogueNoResponseError("this hub has no network client")});
        m_ports.loop.post(
            [apply, outcome, syncSettings, &clock = m_ports.clock, &random = m_ports.random] {
                apply([outcome, syncSettings, &clock, &random](const CataloguePair& current) {
                    return applyCatalogueSync(current, outcome, syncSettings, clock, random);
                });
            });
        return;
    }
    syncCatalogue(CatalogueSyncPorts{m_ports.loop, *m_ports.http, m_ports.clock, m_ports.random},
                  syncSettings, apply);
}

void CatalogueWiring::apply(const CatalogueUpdater& updater) {
    m_store.update([updater](const AppState& state) { return withCatalogueSync(state, updater); });
    // The parse of a large list leaves megabytes free in small pieces between the manifests
    // it keeps; the C library would hold them for the rest of the run.
    m_ports.loop.runAfter(kReleaseHeapDelay, releaseFreeHeap);
}

void CatalogueWiring::save(const CatalogueSources& sources) {
    // Written at once on the loop thread: the record changes only when a signed list from
    // an address is accepted for the first time or is newer than the last one, and a small
    // whole-file write keeps the newest record on disk without ordering concerns.
    Status<std::string> saved = saveCatalogueSources(m_ports.dataFolder, sources);
    if (!saved) {
        m_ports.warn(kWarnCatalogueSourcesNotSaved, saved.error());
    }
}

}  // namespace kl
