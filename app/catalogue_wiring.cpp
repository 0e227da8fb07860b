#include "app/catalogue_wiring.h"

#include "app/shell_state.h"
#include "platform/loop.h"

namespace kl {

AppState withCatalogueSync(const AppState& state, const CatalogueUpdater& updater) {
    CataloguePair pair = updater(CataloguePair{*state.catalogue, state.runtime});
    AppState next = state;
    if (pair.catalogue != *state.catalogue) {
        next.catalogue =
            std::make_shared<const std::vector<ToolManifest>>(std::move(pair.catalogue));
    }
    next.runtime = std::move(pair.runtime);
    return withoutStaleSelection(next);
}

CatalogueWiring::CatalogueWiring(Store<AppState>& store, CatalogueWiringPorts ports)
    : m_store(store), m_ports(ports) {}

CatalogueWiring::~CatalogueWiring() {
    m_lifetime.end();
}

void CatalogueWiring::sync() {
    const HubSettings& settings = m_store.state().settings;
    CatalogueSyncSettings syncSettings{settings.remoteManifestUrl, settings.releaseChannel};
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
}

}  // namespace kl
