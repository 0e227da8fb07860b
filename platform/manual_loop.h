#pragma once

// A deterministic Loop for tests and previews. Time is virtual: it moves only when the
// test calls advance(), so a 900 ms timer is tested instantly and always fires in the same
// order. Tasks posted from other threads (a real HTTP worker, say) are queued safely and run
// when the test pumps the loop with runPending() or runUntil().

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "platform/clock.h"
#include "platform/loop.h"

namespace kl {

class ManualLoop final : public Loop, public Clock {
public:
    // 2026-06-08T11:37:04.000Z, a fixed instant so that timestamps in tests are stable.
    static constexpr std::int64_t kDefaultStartMs = 1780918624000;

    explicit ManualLoop(std::int64_t startMs = kDefaultStartMs) : m_nowMs(startMs) {}

    void post(std::function<void()> task) override;
    TimerId runAfter(std::chrono::milliseconds delay, std::function<void()> task) override;
    void cancel(TimerId id) override;
    std::int64_t nowMs() const override { return m_nowMs; }

    // Runs queued tasks, including those they queue, until the queue is empty. Returns how
    // many ran. Timers do not fire: time stands still.
    std::size_t runPending();

    // Moves the virtual clock forward by `delta`, firing due timers in order of their due
    // time (ties in order of creation) and running the tasks each one queues.
    void advance(std::chrono::milliseconds delta);

    // Runs queued tasks as they arrive, waiting in real time for tasks posted from other
    // threads, until `done()` holds (checked after every task) or `timeout` of real time
    // has passed. Returns whether `done()` held.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

    std::size_t pendingTimers() const { return m_timers.size(); }

private:
    bool runOne();

    struct TimerKey {
        std::int64_t dueMs;
        TimerId id;
        bool operator<(const TimerKey& other) const {
            return dueMs != other.dueMs ? dueMs < other.dueMs : id < other.id;
        }
    };

    std::int64_t m_nowMs;
    TimerId m_nextTimerId = 1;
    std::map<TimerKey, std::function<void()>> m_timers;
    std::map<TimerId, std::int64_t> m_dueById;

    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<std::function<void()>> m_queue;
};

}  // namespace kl
