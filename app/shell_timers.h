#pragma once

// The shell's timers: callbacks that run once after a delay on behalf of the views and the
// lifecycle actions (the end of an uninstall, a launch without a host). Every pending timer
// is kept until it fires; close() cancels them all when the interface closes, and nothing
// scheduled afterwards runs. Loop thread only.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>

#include "base/lifetime.h"
#include "platform/loop.h"

namespace kl {

class ShellTimers {
public:
    explicit ShellTimers(Loop& loop);
    // Cancels what is still pending.
    ~ShellTimers();
    ShellTimers(const ShellTimers&) = delete;
    ShellTimers& operator=(const ShellTimers&) = delete;

    // Runs `callback` once after `delay`; does nothing once closed.
    void schedule(std::chrono::milliseconds delay, std::function<void()> callback);

    // Cancels every pending timer; later schedules are refused.
    void close();

    bool closed() const { return m_closed; }
    std::size_t pending() const { return m_pending.size(); }

private:
    Loop& m_loop;
    std::set<TimerId> m_pending;
    bool m_closed = false;
    LifetimeGuard m_lifetime;
};

}  // namespace kl
