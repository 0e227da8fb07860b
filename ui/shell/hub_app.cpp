/*
 * Owns the application's state store together with the ports and the persistence it depends on.
 * Starting it loads the local state through the persistence wiring, whose callback then runs the
 * actions queued by whenLocalStateLoaded() in the order they were added.
 */
#include "ui/shell/hub_app.h"

namespace kl {

namespace {

LocalStatePorts persistencePorts(const HubPorts& ports) {
    return LocalStatePorts{ports.loop,      ports.clock,   ports.random, ports.host,
                           ports.keyValues, ports.secrets, ports.config, ports.warn};
}

}  // namespace

// Relies on the member order: m_ports must be set before the others read it.
HubApp::HubApp(HubPorts ports)
    : m_ports(std::move(ports)),
      m_persistence(persistencePorts(m_ports)),
      m_store(initialAppState(m_ports.config, m_persistence.keyValues(), m_ports.random)),
      m_persistenceWiring(m_store, m_persistence) {}

HubApp::~HubApp() = default;

void HubApp::updateRuntime(std::function<HubRuntimeState(const HubRuntimeState&)> updater) {
    m_store.update(updateMember(&AppState::runtime, std::move(updater)));
}

void HubApp::start() {
    m_persistenceWiring.start([this] { localStateLoaded(); });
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
    // Swapping empties the member first, so an action that registers another one cannot disturb
    // this loop.
    actions.swap(m_whenLoaded);
    for (auto& action : actions) {
        action();
    }
}

void HubApp::flush(std::function<void()> done) {
    m_persistenceWiring.flush(std::move(done));
}

}  // namespace kl
