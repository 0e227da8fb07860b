#pragma once

// Ties the catalogue sync to the app state. sync() fetches the catalogue with the settings
// current at that moment; its outcome is applied as one update of whatever state is current
// when the answer arrives: on success the catalogue and the reconciled runtime state
// together (a selection the new catalogue no longer holds is cleared), on failure only the
// failure entry in the activity log. Syncs are independent; an answer that arrives after
// the wiring is gone is dropped.

#include <cstddef>
#include <memory>

#include "app/app_state.h"
#include "base/lifetime.h"
#include "base/store.h"
#include "core/catalogue_sync.h"

namespace kl {

struct CatalogueWiringPorts {
    Loop& loop;
    const Clock& clock;
    Random& random;
    // Null: no network; every sync fails as if nothing answered.
    HttpClient* http = nullptr;
};

class CatalogueWiring {
public:
    CatalogueWiring(Store<AppState>& store, CatalogueWiringPorts ports);
    ~CatalogueWiring();
    CatalogueWiring(const CatalogueWiring&) = delete;
    CatalogueWiring& operator=(const CatalogueWiring&) = delete;

    void sync();

    // Syncs started and not answered yet.
    std::size_t running() const { return m_running; }

private:
    void apply(const CatalogueUpdater& updater);

    Store<AppState>& m_store;
    CatalogueWiringPorts m_ports;
    std::size_t m_running = 0;
    LifetimeGuard m_lifetime;
};

// The state with a sync's outcome applied: catalogue and runtime state replaced together,
// then the stale-selection rule.
[[nodiscard]] AppState withCatalogueSync(const AppState& state, const CatalogueUpdater& updater);

}  // namespace kl
