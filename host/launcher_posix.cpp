// Starting a tool on POSIX systems, and whether a path exists. The tool is started by a short-lived
// intermediate child that exits at once, so the tool is adopted by the system's reaper and never
// lingers as a zombie of the hub, without the hub keeping a handle to it or a thread waiting for
// it.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/io_error.h"
#include "host/launcher.h"

extern char** environ;

namespace kl::host {

namespace {

// What the children report to the hub through a close-on-exec pipe. A successful exec
// closes the tool's end, so the hub sees the end of the pipe without an exec error.
struct Report {
    enum Kind : int { kStarted = 1, kForkFailed = 2, kExecFailed = 3 } kind;
    int value;
};

// Async-signal-safe: runs in a forked child of a threaded process.
void sendReport(int fd, Report::Kind kind, int value) {
    Report report{kind, value};
    ssize_t ignored = ::write(fd, &report, sizeof report);
    (void)ignored;
}

// Also async-signal-safe: the tool starts with no blocked signals and the default action
// for SIGPIPE, whatever the hub's threads had set.
[[noreturn]] void execTool(const char* path, char* const* argv, int reportFd) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &defaultAction, nullptr);
    ::execve(path, argv, environ);
    sendReport(reportFd, Report::kExecFailed, errno);
    _exit(127);
}

}  // namespace

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool namesStayAsWritten(std::string_view) {
    return true;
}

Result<std::uint32_t, std::string> startDetachedProcess(const std::string& path,
                                                        const std::vector<std::string>& args) {
    // Everything the children touch is prepared before the fork: after it, only
    // async-signal-safe calls are allowed.
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return fail(ioErrorText(errno));
    }
    pid_t intermediate = ::fork();
    if (intermediate < 0) {
        int error = errno;
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return fail(ioErrorText(error));
    }
    if (intermediate == 0) {
        ::close(pipeFds[0]);
        pid_t tool = ::fork();
        if (tool < 0) {
            sendReport(pipeFds[1], Report::kForkFailed, errno);
            _exit(1);
        }
        if (tool == 0) {
            execTool(path.c_str(), argv.data(), pipeFds[1]);
        }
        sendReport(pipeFds[1], Report::kStarted, static_cast<int>(tool));
        _exit(0);
    }

    ::close(pipeFds[1]);
    int status = 0;
    while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
    }

    // Read every report until both children have closed their ends: the intermediate by
    // exiting, the tool by a successful exec (or by exiting after a failed one).
    std::optional<std::uint32_t> started;
    std::optional<int> error;
    Report report{};
    std::size_t have = 0;
    for (;;) {
        ssize_t got =
            ::read(pipeFds[0], reinterpret_cast<char*>(&report) + have, sizeof report - have);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        have += static_cast<std::size_t>(got);
        if (have < sizeof report) {
            continue;
        }
        have = 0;
        if (report.kind == Report::kStarted) {
            started = static_cast<std::uint32_t>(report.value);
        } else {
            error = report.value;
        }
    }
    ::close(pipeFds[0]);

    if (error) {
        return fail(ioErrorText(*error));
    }
    if (!started) {
        return fail(std::string("the process could not be started"));
    }
    return *started;
}

}  // namespace kl::host
