#include "host/in_process_bridge.h"

namespace kl::host {

InProcessHostBridge::InProcessHostBridge(Loop& loop, HostCommands commands, Worker* worker)
    : m_loop(loop),
      m_worker(worker),
      m_commands(std::make_shared<const HostCommands>(std::move(commands))) {}

void InProcessHostBridge::call(std::string name, Json args, std::function<void(Reply)> done) {
    if (m_worker == nullptr) {
        m_loop.post([commands = m_commands, name = std::move(name), args = std::move(args),
                     done = std::move(done)] {
            Reply reply = commands->run(name, args);
            if (done) {
                done(std::move(reply));
            }
        });
        return;
    }
    // The worker runs the calls in order and posts each reply as its command ends, so the
    // replies reach the loop in the same order.
    m_worker->run([&loop = m_loop, commands = m_commands, name = std::move(name),
                   args = std::move(args), done = std::move(done)]() mutable {
        Reply reply = commands->run(name, args);
        if (done) {
            loop.post([reply = std::move(reply), done = std::move(done)]() mutable {
                done(std::move(reply));
            });
        }
    });
}

}  // namespace kl::host
