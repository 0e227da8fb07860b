#pragma once

// Ties the catalogue sync to the app state. sync() fetches the catalogue with the settings
// current at that moment; its outcome is applied as one update of whatever state is current
// when the answer arrives: on success the catalogue and the reconciled runtime state
// together (a selection the new catalogue no longer holds is cleared), on failure only the
// failure entry in the activity log. Syncs are independent; an answer that arrives after
// the wiring is gone is dropped.
//
// The catalogue's signature is checked with the trusted key of the settings under the
// policy of the ports; what has been accepted from each address (catalogue_trust.h) is read
// from the hub data folder when the wiring is made and written back, whole, whenever a sync
// changes it.

#include <cstddef>
#include <filesystem>
#include <memory>

#include "app/app_state.h"
#include "base/lifetime.h"
#include "base/store.h"
#include "core/catalogue_sync.h"
#include "core/diagnostics.h"

namespace kl {

inline constexpr std::string_view kWarnCatalogueSourcesUnreadable =
    "Kitelane 工具列表来源记录无法读取，已按无记录处理。";
inline constexpr std::string_view kWarnCatalogueSourcesNotSaved =
    "Kitelane 工具列表来源记录保存失败。";

struct CatalogueWiringPorts {
    Loop& loop;
    const Clock& clock;
    Random& random;
    // Null: no network; every sync fails as if nothing answered.
    HttpClient* http = nullptr;
    CatalogueSignaturePolicy signaturePolicy = CatalogueSignaturePolicy::WhenOffered;
    // The hub data folder, where the catalogue sources file is; empty: sources in memory only.
    std::filesystem::path dataFolder = {};
    WarningSink warn = warnToStderr;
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
    void save(const CatalogueSources& sources);

    Store<AppState>& m_store;
    CatalogueWiringPorts m_ports;
    std::size_t m_running = 0;
    Store<AppState>::ObserverId m_observer = 0;
    LifetimeGuard m_lifetime;
};

// The state with a sync's outcome applied: catalogue and runtime state replaced together,
// then the stale-selection rule.
[[nodiscard]] AppState withCatalogueSync(const AppState& state, const CatalogueUpdater& updater);

}  // namespace kl
