/*
 * Connects the store and the persistence in both directions. Outwards, an observer turns state
 * changes into save requests, and a composer builds the document from the state when a save needs
 * it. Inwards, applyLoad() puts a loaded document into the state, marks the load as ended and then
 * calls the callback given to start().
 */
#include "app/persistence_wiring.h"

#include <exception>

namespace kl {

PersistenceWiring::PersistenceWiring(Store<AppState>& store, LocalStatePersistence& persistence)
    : m_store(store), m_persistence(persistence) {
    // Reads the state at the moment it is called, so a delayed save writes the current state, not
    // the one that asked for it.
    m_persistence.setComposer([this] {
        const AppState& state = m_store.state();
        return composeLocalState(state.account, state.runtime, state.settings,
                                 m_persistence.ports().clock);
    });
    m_observer = m_store.observe([this](const AppState& before, const AppState& after) {
        if (!after.localStateLoaded) {
            return;
        }
        // The step from not loaded to loaded asks for a save without looking at what changed.
        if (!before.localStateLoaded) {
            m_persistence.requestSave(SaveUrgency::Prompt);
            return;
        }
        switch (persistedChange(before, after)) {
            case PersistedChange::None:
                break;
            case PersistedChange::DownloadProgress:
                m_persistence.requestSave(SaveUrgency::Progress);
                break;
            case PersistedChange::Other:
                m_persistence.requestSave(SaveUrgency::Prompt);
                break;
        }
    });
}

PersistenceWiring::~PersistenceWiring() {
    m_store.unobserve(m_observer);
    // The composer captures this object, which the persistence outlives.
    m_persistence.setComposer(nullptr);
}

void PersistenceWiring::start(std::function<void()> loaded) {
    // Stored before the load begins, so it is in place however soon the answer comes.
    m_loaded = std::move(loaded);
    m_persistence.load(
        [this](std::optional<LocalStateDocument> document) { applyLoad(std::move(document)); });
}

void PersistenceWiring::applyLoad(std::optional<LocalStateDocument> document) {
    const LocalStatePorts& ports = m_persistence.ports();
    if (document) {
        try {
            // Normalising may keep the stored device id in the key/value store, so it runs
            // here, before the pure update.
            AccountState account =
                normalizeAccountState(document->authorization, AccountOrigin::StoredDocument,
                                      m_persistence.keyValues(), ports.random);
            // Captured by value: an update asked for while observers run is applied later.
            m_store.update([document = std::move(*document), account = std::move(account),
                            &clock = ports.clock](const AppState& state) {
                return applyLoadedDocument(state, document, account, clock);
            });
        } catch (const std::exception& error) {
            ports.warn(kWarnLoadFailed, error.what());
        } catch (...) {
            ports.warn(kWarnLoadFailed, "unknown error");
        }
    }
    // However the load ended, it has ended.
    m_store.update(markLocalStateLoaded);
    if (m_loaded) {
        // Moved out and cleared first: the callback runs once, and m_loaded is already empty while
        // it runs.
        auto loaded = std::move(m_loaded);
        m_loaded = nullptr;
        loaded();
    }
}

void PersistenceWiring::flush(std::function<void()> done) {
    m_persistence.flush(std::move(done));
}

}  // namespace kl
