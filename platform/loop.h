#pragma once

// The event loop port. All state lives on the loop's thread; work done elsewhere (network,
// hashing, extraction) posts its result back through post(). The app runs on the GLib main
// loop; tests use ManualLoop, whose virtual clock makes "900 ms later" instant.

#include <chrono>
#include <cstdint>
#include <functional>

namespace kl {

using TimerId = std::uint64_t;

class Loop {
public:
    virtual ~Loop() = default;

    // Queues `task` to run on the loop's thread after the tasks queued before it.
    // Safe to call from any thread.
    virtual void post(std::function<void()> task) = 0;

    // Runs `task` once on the loop's thread after `delay`. Loop thread only.
    virtual TimerId runAfter(std::chrono::milliseconds delay, std::function<void()> task) = 0;

    // Cancels a pending timer. Ids of timers that fired or were cancelled are ignored.
    // Loop thread only.
    virtual void cancel(TimerId id) = 0;
};

}  // namespace kl
