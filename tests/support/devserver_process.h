#pragma once

// Starts kitelane-devserver on a free loopback port for an integration test and stops it
// again. The server also ends when the thread that started it ends (so even when the test
// crashes): start it from a thread that outlives it, such as the test's main thread.
//
//   auto server = kl::test::DevServerProcess::start();
//   ASSERT_TRUE(server) << server.error();
//   std::string url = (*server)->url("/kitelane/tools/stable/manifests.json");

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/result.h"

namespace kl::test {

class DevServerProcess {
public:
    // `extraArgs` go to the server after --port 0 (e.g. {"--catalog", dir}).
    static Result<std::unique_ptr<DevServerProcess>, std::string> start(
        std::vector<std::string> extraArgs = {});

    ~DevServerProcess();
    DevServerProcess(const DevServerProcess&) = delete;
    DevServerProcess& operator=(const DevServerProcess&) = delete;

    int port() const { return m_port; }
    // http://127.0.0.1:<port> (https when started with TLS files).
    const std::string& origin() const { return m_origin; }
    // origin + path.
    std::string url(std::string_view path) const;
    // The catalogue address of `channel`, with `faults` (e.g. "status=503") selected
    // through the fault prefix when not empty.
    std::string catalogueUrl(std::string_view faults = {},
                             std::string_view channel = "stable") const;

    // Stops the server and waits for it; answers its exit status. Called by the destructor
    // when not called before.
    int stop();

private:
    DevServerProcess() = default;

    pid_t m_pid = -1;
    int m_port = 0;
    std::string m_origin;
};

// The path of the built kitelane-devserver.
std::string devServerExecutable();

// A loopback port that refuses connections: bound once and released without listening, so
// nobody accepts on it now. 0 when no port could be bound.
int refusedLoopbackPort();

}  // namespace kl::test
