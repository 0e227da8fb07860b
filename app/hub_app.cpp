/*
 * Builds the app's single state store and connects persistence, catalogue sync, accounts and tool
 * actions to it, all on one set of ports. Start-up runs through two gates: the end of the local
 * state load and, when asked for, the interface's first frame. Whichever opens last starts the
 * launch work, once. Callbacks that wait for the load are queued here and released together.
 */
#include "app/hub_app.h"

#include "platform/thread_priority.h"
#include "platform/worker.h"

namespace kl {

namespace {

LocalStatePorts persistencePorts(const HubPorts& ports) {
    return LocalStatePorts{ports.loop,      ports.clock,   ports.random, ports.host,
                           ports.keyValues, ports.secrets, ports.config, ports.warn};
}

}  // namespace

// The initialisers read m_ports, not the moved-from parameter, and rely on the member order: the
// persistence comes before the store because the initial state reads its key/value store.
HubApp::HubApp(HubPorts ports)
    : m_ports(std::move(ports)),
      m_persistence(persistencePorts(m_ports)),
      m_store(initialAppState(m_ports.config, m_persistence.keyValues(), m_ports.random)),
      m_persistenceWiring(m_store, m_persistence),
      m_timers(m_ports.loop),
      m_catalogueWiring(
          m_store, CatalogueWiringPorts{m_ports.loop, m_ports.clock, m_ports.random, m_ports.http,
                                        m_ports.config.catalogueSignaturePolicy, m_ports.dataFolder,
                                        m_ports.warn}),
      m_accountWiring(
          m_store, AccountWiringPorts{m_ports.loop, m_ports.clock, m_ports.random,
                                      m_persistence.keyValues(), m_ports.http, m_ports.imageViewer,
                                      m_ports.previews, m_ports.attachmentFolder}) {
    if (m_ports.worker == nullptr) {
        m_ownWorker = std::make_unique<ThreadWorker>();
        // It checks, places and unpacks packages: work the user waits on as a whole.
        m_ownWorker->run([] { runAsBackgroundWork(); });
    }
    // Only the app's own thread is set to background priority; a worker passed in keeps the
    // priority it has.
    Worker& worker = m_ports.worker != nullptr ? *m_ports.worker : *m_ownWorker;
    m_toolActions = std::make_unique<ToolActionsWiring>(
        m_store, ToolActionsWiringPorts{m_ports.loop, m_ports.clock, m_ports.random, m_ports.host,
                                        m_ports.http, worker, m_ports.dataFolder, m_ports.warn,
                                        ArchiveLimits{}, &m_timers});
}

HubApp::~HubApp() {
    // The actions go first: their flows must stop before the worker they use.
    m_toolActions.reset();
}

void HubApp::updateRuntime(std::function<HubRuntimeState(const HubRuntimeState&)> updater) {
    m_store.update(updateMember(&AppState::runtime, std::move(updater)));
}

// The launch mode is stored and the callback queued before the load begins, so a load that ends at
// once still finds both.
void HubApp::start(LaunchWork when) {
    m_launchWhen = when;
    // Once per start, after the load however it ended.
    whenLocalStateLoaded([this] {
        m_loadEnded = true;
        startLaunchWorkWhenDue();
    });
    m_persistenceWiring.start([this] { localStateLoaded(); });
}

void HubApp::interfaceShown() {
    m_interfaceShown = true;
    startLaunchWorkWhenDue();
}

void HubApp::startLaunchWorkWhenDue() {
    // With afterInterfaceShown, a load that ends first returns here and interfaceShown() gets
    // through later; in the reverse order the load's callback does.
    if (m_launchWorkStarted || !m_loadEnded ||
        (m_launchWhen == LaunchWork::afterInterfaceShown && !m_interfaceShown)) {
        return;
    }
    m_launchWorkStarted = true;
    if (m_store.state().settings.autoUpdateOnLaunch) {
        syncCatalogue();
    }
    m_accountWiring.startLaunchWork();
}

void HubApp::syncCatalogue() {
    m_catalogueWiring.sync();
}

// The tool actions schedule on these same timers, so their delayed steps are cancelled too.
void HubApp::closeInterface() {
    m_timers.close();
    m_accountWiring.closeInterface();
}

void HubApp::whenLocalStateLoaded(std::function<void()> action) {
    if (m_store.state().localStateLoaded) {
        action();
        return;
    }
    m_whenLoaded.push_back(std::move(action));
}

void HubApp::localStateLoaded() {
    std::vector<std::function<void()>> actions;
    // Swapping first empties the queue, so each action runs once, and one that registers another
    // cannot disturb the loop: the state is loaded by then, so the new one runs at once.
    actions.swap(m_whenLoaded);
    for (auto& action : actions) {
        action();
    }
}

void HubApp::flush(std::function<void()> done) {
    m_persistenceWiring.flush(std::move(done));
}

}  // namespace kl
