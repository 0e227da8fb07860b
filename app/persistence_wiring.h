#pragma once

// Ties the app state to the local state document: the start-up load, and a save after every
// change of the settings, the runtime state or the account state once the load has ended.
// A change that only moves the byte counts of running downloads asks for a progress save (at
// most one a second); every other change asks for a prompt one.
//
// Start-up: the state begins as initialAppState (HubApp builds it); start() loads the document
// and applies it; however the load ends, localStateLoaded turns true, which saves at once, so
// a missing or dropped document is replaced by a sound one. Nothing is saved before that, so
// the defaults can never overwrite a document that has not been read yet.

#include <functional>

#include "app/app_state.h"
#include "base/store.h"
#include "core/local_state_persistence.h"

namespace kl {

class PersistenceWiring {
public:
    PersistenceWiring(Store<AppState>& store, LocalStatePersistence& persistence);
    ~PersistenceWiring();
    PersistenceWiring(const PersistenceWiring&) = delete;
    PersistenceWiring& operator=(const PersistenceWiring&) = delete;

    // Loads the document; `loaded` runs once the state shows localStateLoaded.
    void start(std::function<void()> loaded);

    // Writes a pending change now; `done` runs when the writes have been answered.
    void flush(std::function<void()> done);

private:
    void applyLoad(std::optional<LocalStateDocument> document);

    Store<AppState>& m_store;
    LocalStatePersistence& m_persistence;
    Store<AppState>::ObserverId m_observer;
    std::function<void()> m_loaded;
};

}  // namespace kl
