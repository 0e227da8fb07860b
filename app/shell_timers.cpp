/*
 * Keeps the ids of pending one-shot callbacks, so that closing can cancel them.
 */
#include "app/shell_timers.h"

namespace kl {

ShellTimers::ShellTimers(Loop& loop) : m_loop(loop) {}

ShellTimers::~ShellTimers() {
    close();
    m_lifetime.end();
}

void ShellTimers::schedule(std::chrono::milliseconds delay, std::function<void()> callback) {
    if (m_closed) {
        return;
    }
    // The id is known only after runAfter() returns, so the callback reads it from a shared cell.
    auto id = std::make_shared<TimerId>(0);
    *id = m_loop.runAfter(delay, m_lifetime.guard([this, id, callback = std::move(callback)] {
        m_pending.erase(*id);
        callback();
    }));
    m_pending.insert(*id);
}

void ShellTimers::close() {
    m_closed = true;
    for (TimerId id : m_pending) {
        m_loop.cancel(id);
    }
    m_pending.clear();
}

}  // namespace kl
