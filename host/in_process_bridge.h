#pragma once

// The interface's HostBridge in the app: each call is queued on the loop and handed to the
// host commands there, one at a time in the order of the calls; the reply is delivered on the
// loop right after its command ran, never inside call().

#include <memory>

#include "host/host_commands.h"
#include "platform/host_bridge.h"
#include "platform/loop.h"

namespace kl::host {

class InProcessHostBridge final : public HostBridge {
public:
    // `loop` must outlive the bridge and every call made through it.
    InProcessHostBridge(Loop& loop, HostCommands commands);

    void call(std::string name, Json args, std::function<void(Reply)> done) override;

private:
    Loop& m_loop;
    // Shared with the queued calls, so that a call still queued when the bridge goes away
    // runs against a live dispatcher.
    std::shared_ptr<const HostCommands> m_commands;
};

}  // namespace kl::host
