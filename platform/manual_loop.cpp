/*
 * Posted tasks wait in a queue under a mutex, while timers sit in a map sorted by due time, and
 * both run on the thread that pumps the loop. The mutex guards the queue alone: the clock and the
 * timer maps are unlocked, so timers belong to the pumping thread. A second map turns an id into
 * its due time, which cancel() needs to rebuild the sorted key.
 */
#include "platform/manual_loop.h"

namespace kl {

void ManualLoop::post(std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(task));
    }
    m_posted.notify_all();
}

TimerId ManualLoop::runAfter(std::chrono::milliseconds delay, std::function<void()> task) {
    TimerId id = m_nextTimerId++;
    std::int64_t due = m_nowMs + std::max<std::int64_t>(0, delay.count());
    m_timers.emplace(TimerKey{due, id}, std::move(task));
    m_dueById.emplace(id, due);
    return id;
}

void ManualLoop::cancel(TimerId id) {
    auto it = m_dueById.find(id);
    if (it == m_dueById.end()) {
        return;
    }
    m_timers.erase(TimerKey{it->second, id});
    m_dueById.erase(it);
}

bool ManualLoop::runOne() {
    std::function<void()> task;
    {
        std::lock_guard lock(m_mutex);
        if (m_queue.empty()) {
            return false;
        }
        task = std::move(m_queue.front());
        m_queue.pop_front();
    }
    // Called with the mutex released, so the task can post again without deadlock.
    task();
    return true;
}

std::size_t ManualLoop::runPending() {
    std::size_t count = 0;
    while (runOne()) {
        ++count;
    }
    return count;
}

void ManualLoop::advance(std::chrono::milliseconds delta) {
    std::int64_t target = m_nowMs + std::max<std::int64_t>(0, delta.count());
    runPending();
    while (!m_timers.empty() && m_timers.begin()->first.dueMs <= target) {
        // Out of both maps before it runs, so cancelling its own id does nothing. A 40 ms timer
        // that rearms itself fires at 40 and 80 under advance(100).
        auto node = m_timers.extract(m_timers.begin());
        m_dueById.erase(node.key().id);
        m_nowMs = node.key().dueMs;
        node.mapped()();
        runPending();
    }
    m_nowMs = target;
}

bool ManualLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (runOne()) {
            continue;
        }
        std::unique_lock lock(m_mutex);
        if (!m_posted.wait_until(lock, deadline, [this] { return !m_queue.empty(); })) {
            return done();
        }
    }
    return true;
}

}  // namespace kl
