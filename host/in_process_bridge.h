#pragma once

// The interface's HostBridge in the app: the calls are handed to the host commands one at a
// time in the order of the calls, and each reply is delivered on the loop after its command
// ran, never inside call(). The commands run on the loop itself, or on a worker when one is
// given: a state write flushes the file to the disk, which can take hundreds of milliseconds
// while a large download fills the disk's cache, and the window must keep drawing meanwhile.

#include <memory>

#include "host/host_commands.h"
#include "platform/host_bridge.h"
#include "platform/loop.h"
#include "platform/worker.h"

namespace kl::host {

class InProcessHostBridge final : public HostBridge {
public:
    // `loop` (and `worker`, when given) must outlive the bridge and every call made through
    // it. A worker must run its tasks one at a time in the order it was given them.
    InProcessHostBridge(Loop& loop, HostCommands commands, Worker* worker = nullptr);

    void call(std::string name, Json args, std::function<void(Reply)> done) override;

private:
    Loop& m_loop;
    Worker* m_worker;
    // Shared with the queued calls, so that a call still queued when the bridge goes away
    // runs against a live dispatcher.
    std::shared_ptr<const HostCommands> m_commands;
};

}  // namespace kl::host
