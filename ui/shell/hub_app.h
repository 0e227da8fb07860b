#pragma once

// The composition of the interface: the one Store<AppState>, the ports it works through, and
// the wiring of each subsystem to the state. Each subsystem's wiring lives in a file of its
// own (persistence_wiring.h today); a later subsystem adds its wiring object as a member here
// and starts it where its turn comes (the automatic catalogue sync and the automatic sign-in
// hook into whenLocalStateLoaded).

#include <functional>
#include <memory>
#include <vector>

#include "core/diagnostics.h"
#include "core/hub_config.h"
#include "core/local_state_persistence.h"
#include "core/store.h"
#include "ui/shell/app_state.h"
#include "ui/shell/persistence_wiring.h"

namespace kl {

class HostBridge;
class KeyValueStore;
class SecretStore;

struct HubPorts {
    Loop& loop;
    const Clock& clock;
    Random& random;
    HostBridge* host = nullptr;          // null: no native host (a preview, most tests)
    KeyValueStore* keyValues = nullptr;  // null: no usable key/value store
    SecretStore* secrets = nullptr;      // null: no protected storage
    HubConfig config;
    WarningSink warn = warnToStderr;
};

class HubApp {
public:
    // Builds the state before anything has been read (initialAppState). Every port must
    // outlive the app.
    explicit HubApp(HubPorts ports);
    ~HubApp();
    HubApp(const HubApp&) = delete;
    HubApp& operator=(const HubApp&) = delete;

    Store<AppState>& store() { return m_store; }
    const AppState& state() const { return m_store.state(); }
    const HubPorts& ports() const { return m_ports; }

    // Applies a pure function to the runtime state current at that moment.
    void updateRuntime(std::function<HubRuntimeState(const HubRuntimeState&)> updater);

    // Starts the start-up sequence: loads the local state document and applies it.
    void start();

    // Runs `action` once the first load of the local state has ended (at once when it has).
    void whenLocalStateLoaded(std::function<void()> action);

    // Writes a pending save now; `done` runs when the writes have been answered. The host
    // calls it when the window closes, so closing never loses the last change.
    void flush(std::function<void()> done);

private:
    void localStateLoaded();

    HubPorts m_ports;
    LocalStatePersistence m_persistence;
    Store<AppState> m_store;
    PersistenceWiring m_persistenceWiring;
    std::vector<std::function<void()>> m_whenLoaded;
};

}  // namespace kl
