/*
 * Runs the devserver as a child process with its standard output on a pipe, and turns the one JSON
 * line it prints into a port and an origin. start() hands the child to a DevServerProcess before
 * it waits for that line, so a failed start is cleaned up by the same stop() that the destructor
 * runs. stop() sends SIGTERM first and SIGKILL when the wait gives no status. The URL helpers join
 * strings onto the origin, and the refused-port helper does not need a server.
 */
#include "tests/support/devserver_process.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json.h"

extern char** environ;

namespace kl::test {

namespace {

constexpr int kStartTimeoutMs = 20'000;
constexpr int kStopTimeoutMs = 10'000;

// Reads one line from `fd`, waiting at most `timeoutMs` in all.
Result<std::string, std::string> readLine(int fd, int timeoutMs) {
    std::string line;
    // One deadline covers the whole line: each pass polls for what is left of it, so bytes that
    // trickle in do not stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            return fail(std::string("the devserver did not report its port in time"));
        }
        pollfd entry{fd, POLLIN, 0};
        int ready = poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue;
        }
        char c = 0;
        // One byte for each successful poll(): the read finds data or end of file, and nothing
        // past the newline is taken.
        ssize_t n = read(fd, &c, 1);
        if (n == 0) {
            return fail(std::string("the devserver exited before it reported its port"));
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(std::string("reading the devserver's output failed: ") +
                        std::strerror(errno));
        }
        if (c == '\n') {
            return line;
        }
        line.push_back(c);
    }
}

// Waits for `pid` to end for at most `timeoutMs`; answers its wait status, or nullopt.
std::optional<int> waitForExit(pid_t pid, int timeoutMs) {
    int status = 0;
    // A pidfd turns readable when the process ends, which allows a wait with a timeout; waitpid()
    // has none.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd entry{pidfd, POLLIN, 0};
        int ready = 0;
        do {
            ready = poll(&entry, 1, timeoutMs);
        } while (ready < 0 && errno == EINTR);
        close(pidfd);
        // The child still runs and is not reaped, so the caller can signal the same pid again.
        if (ready == 0) {
            return std::nullopt;
        }
    }
    if (waitpid(pid, &status, 0) != pid) {
        return std::nullopt;
    }
    return status;
}

}  // namespace

std::string devServerExecutable() {
    return KL_DEVSERVER_EXE;
}

Result<std::unique_ptr<DevServerProcess>, std::string> DevServerProcess::start(
    std::vector<std::string> extraArgs) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return fail(std::string("pipe failed: ") + std::strerror(errno));
    }
    std::vector<std::string> args = {devServerExecutable(), "--port", "0", "--exit-with-parent"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // argv points into the strings of args, so args must stay unchanged until posix_spawn() has
    // returned.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds a write end, a child that dies early gives no end of file, and
    // readLine() would sit out its timeout.
    close(pipeFds[1]);
    // posix_spawn() returns the error number itself, so errno is not used here.
    if (spawned != 0) {
        close(pipeFds[0]);
        return fail("cannot start " + args[0] + ": " + std::strerror(spawned));
    }

    std::unique_ptr<DevServerProcess> server(new DevServerProcess());
    server->m_pid = pid;
    Result<std::string, std::string> line = readLine(pipeFds[0], kStartTimeoutMs);
    close(pipeFds[0]);
    if (!line) {
        return fail(line.error());
    }
    Result<Json, std::string> report = parseJson(*line);
    // A line that is not JSON leaves both values empty and ends in the same error as a report
    // without them.
    std::optional<std::int64_t> port = report ? jsonInteger(*report, "port") : std::nullopt;
    std::optional<std::string> url = report ? jsonString(*report, "url") : std::nullopt;
    if (!port || !url) {
        return fail("unexpected devserver output: " + *line);
    }
    server->m_port = static_cast<int>(*port);
    server->m_origin = *url;
    return server;
}

DevServerProcess::~DevServerProcess() {
    stop();
}

int DevServerProcess::stop() {
    // Also keeps -1 away from kill(), which would signal every process it may.
    if (m_pid <= 0) {
        return -1;
    }
    pid_t pid = std::exchange(m_pid, -1);
    kill(pid, SIGTERM);
    std::optional<int> status = waitForExit(pid, kStopTimeoutMs);
    if (!status) {
        kill(pid, SIGKILL);
        status = waitForExit(pid, kStopTimeoutMs);
    }
    // The raw wait status: on Linux, exit code 3 gives 768 and death by SIGTERM gives 15.
    return status.value_or(-1);
}

std::string DevServerProcess::url(std::string_view path) const {
    return m_origin + std::string(path);
}

std::string DevServerProcess::catalogueUrl(std::string_view faults,
                                           std::string_view channel) const {
    // For "stable" and "status=503" the path becomes
    // /_fault/status=503/kitelane/tools/stable/manifests.json.
    std::string path = "/kitelane/tools/" + std::string(channel) + "/manifests.json";
    if (!faults.empty()) {
        path = "/_fault/" + std::string(faults) + path;
    }
    return url(path);
}

int refusedLoopbackPort() {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    if (probe < 0) {
        return 0;
    }
    // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname() reads
    // back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(probe);
    return port;
}

}  // namespace kl::test
