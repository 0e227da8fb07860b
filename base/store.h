#pragma once

// The one owner of a state value. Every change is a pure function handed to update(); the
// store applies it to the state current at that moment and tells its observers what the
// state was and what it is now. Code outside never keeps a copy to write back later.
//
// update() may be called from an observer or from an updater's caller while another update
// is being delivered: the new update is queued and applied after the current observers
// have run, so observers always see the changes in the order they were made.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace kl {

template <class State>
class Store {
public:
    using Updater = std::function<State(const State&)>;
    using Observer = std::function<void(const State& before, const State& after)>;
    using ObserverId = std::uint64_t;

    explicit Store(State initial) : m_state(std::move(initial)) {}
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const State& state() const { return m_state; }

    void update(Updater updater) {
        m_pending.push_back(std::move(updater));
        if (m_delivering) {
            return;
        }
        m_delivering = true;
        // Reset the flag however delivery ends, so one failing observer cannot leave the
        // store queueing every later update forever.
        struct DeliveryGuard {
            bool& flag;
            ~DeliveryGuard() { flag = false; }
        } guard{m_delivering};
        while (!m_pending.empty()) {
            Updater next = std::move(m_pending.front());
            m_pending.pop_front();
            State before = std::exchange(m_state, next(m_state));
            // Observers may be added or removed while we notify; iterate over a snapshot
            // of the ids so that removal is safe.
            std::vector<ObserverId> ids;
            ids.reserve(m_observers.size());
            for (const auto& [id, observer] : m_observers) {
                ids.push_back(id);
            }
            for (ObserverId id : ids) {
                auto it = m_observers.find(id);
                if (it != m_observers.end()) {
                    it->second(before, m_state);
                }
            }
        }
    }

    ObserverId observe(Observer observer) {
        ObserverId id = m_nextObserverId++;
        m_observers.emplace(id, std::move(observer));
        return id;
    }

    void unobserve(ObserverId id) { m_observers.erase(id); }

private:
    State m_state;
    std::map<ObserverId, Observer> m_observers;
    ObserverId m_nextObserverId = 1;
    std::deque<Updater> m_pending;
    bool m_delivering = false;
};

// Lifts a pure function over one member into an updater of the whole state:
// store.update(updateMember(&AppState::runtime, fn)).
template <class State, class Member, class Fn>
[[nodiscard]] auto updateMember(Member State::*member, Fn fn) {
    return [member, fn = std::move(fn)](const State& state) {
        State next = state;
        next.*member = fn(state.*member);
        return next;
    };
}

}  // namespace kl
