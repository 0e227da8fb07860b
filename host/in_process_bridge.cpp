#include "host/in_process_bridge.h"

namespace kl::host {

InProcessHostBridge::InProcessHostBridge(Loop& loop, HostCommands commands)
    : m_loop(loop), m_commands(std::make_shared<const HostCommands>(std::move(commands))) {}

void InProcessHostBridge::call(std::string name, Json args, std::function<void(Reply)> done) {
    m_loop.post([commands = m_commands, name = std::move(name), args = std::move(args),
                 done = std::move(done)] {
        Reply reply = commands->run(name, args);
        if (done) {
            done(std::move(reply));
        }
    });
}

}  // namespace kl::host
