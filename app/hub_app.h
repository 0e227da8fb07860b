#pragma once

// The composition of the interface: the one Store<AppState>, the ports it works through, and
// the wiring of each subsystem to the state. Each subsystem's wiring lives in a file of its
// own (persistence_wiring.h today); a later subsystem adds its wiring object as a member here
// and starts it where its turn comes (the automatic catalogue sync and the automatic sign-in
// hook into whenLocalStateLoaded).

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "app/account_wiring.h"
#include "app/app_state.h"
#include "app/catalogue_wiring.h"
#include "app/persistence_wiring.h"
#include "app/shell_timers.h"
#include "app/tool_actions_wiring.h"
#include "base/store.h"
#include "core/diagnostics.h"
#include "core/hub_config.h"
#include "core/local_state_persistence.h"

namespace kl {

class HostBridge;
class HttpClient;
class ImageViewer;
class KeyValueStore;
class PreviewResources;
class SecretStore;
class Worker;

struct HubPorts {
    Loop& loop;
    const Clock& clock;
    Random& random;
    HostBridge* host = nullptr;          // null: no native host (a preview, most tests)
    KeyValueStore* keyValues = nullptr;  // null: no usable key/value store
    SecretStore* secrets = nullptr;      // null: no protected storage
    HubConfig config;
    WarningSink warn = warnToStderr;
    HttpClient* http = nullptr;  // null: no network (package and account requests fail)
    Worker* worker = nullptr;    // null: the app runs a worker thread of its own
    // The hub data folder (installed tools and downloads); the host determines it.
    std::filesystem::path dataFolder = {};
    ImageViewer* imageViewer = nullptr;    // null: opened attachments cannot be shown
    PreviewResources* previews = nullptr;  // null: pending images have no previews
    // Where opened attachments' private folder is made; empty: the runtime folder.
    std::filesystem::path attachmentFolder{};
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

    // Install, update, open and uninstall, called by the views with a kind and a tool id.
    ToolActionsWiring& toolActions() { return *m_toolActions; }

    // Applies a pure function to the runtime state current at that moment.
    void updateRuntime(std::function<HubRuntimeState(const HubRuntimeState&)> updater);

    // When the start's launch work may begin: the catalogue sync the settings ask for at
    // launch, and the automatic sign-in.
    enum class LaunchWork {
        // As soon as the local state is loaded.
        onceLoaded,
        // Once the local state is loaded and interfaceShown() has been called. In the window
        // the network (and loading the library that speaks to it) then never competes with
        // the interface's first frame for the processor.
        afterInterfaceShown,
    };

    // Starts the start-up sequence: loads the local state document and applies it; once it
    // is loaded (and, with afterInterfaceShown, the interface shown), the launch work begins.
    void start(LaunchWork when = LaunchWork::onceLoaded);

    // The window shows the interface's first frame (see LaunchWork::afterInterfaceShown).
    void interfaceShown();

    // One catalogue sync (the sync button, F5).
    void syncCatalogue();

    // The shell's timers (the lifecycle actions schedule on them).
    ShellTimers& timers() { return m_timers; }

    // The interface closed: every pending timer is cancelled and the previews of unsent
    // images are released. The state stays readable and flush() still writes it.
    void closeInterface();

    // Runs `action` once the first load of the local state has ended (at once when it has).
    void whenLocalStateLoaded(std::function<void()> action);

    // The account and feedback actions for the views.
    AccountWiring& account() { return m_accountWiring; }

    // Writes a pending save now; `done` runs when the writes have been answered. The host
    // calls it when the window closes, so closing never loses the last change.
    void flush(std::function<void()> done);

private:
    void localStateLoaded();
    void startLaunchWorkWhenDue();

    HubPorts m_ports;
    LocalStatePersistence m_persistence;
    Store<AppState> m_store;
    PersistenceWiring m_persistenceWiring;
    ShellTimers m_timers;
    CatalogueWiring m_catalogueWiring;
    std::unique_ptr<Worker> m_ownWorker;
    std::unique_ptr<ToolActionsWiring> m_toolActions;
    AccountWiring m_accountWiring;
    std::vector<std::function<void()>> m_whenLoaded;
    LaunchWork m_launchWhen = LaunchWork::onceLoaded;
    bool m_loadEnded = false;
    bool m_interfaceShown = false;
    bool m_launchWorkStarted = false;
};

}  // namespace kl
