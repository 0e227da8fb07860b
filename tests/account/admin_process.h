/*
 * Starts the devserver binary as a child with a pipe on its standard output, reads until that
 * output ends and then waits for the exit status, so a call blocks until the child is done.
 */
#pragma once

// Runs `kitelane-devserver admin …` and collects its exit status and standard output.

#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/devserver_process.h"

extern char** environ;

namespace kl::test {

struct ProcessOutcome {
    // Stays -1 if the pipe or the child could not be made, or if a signal ended the child.
    int status = -1;
    std::string out;
};

inline ProcessOutcome runDevServerAdmin(std::vector<std::string> args) {
    args.insert(args.begin(), {devServerExecutable(), "admin"});
    std::vector<char*> argv;
    for (std::string& arg : args) {
        // Points into the strings of args, which must not change or move until the child has been
        // started.
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held this end open, read() would never see the end of the output.
    close(pipeFds[1]);
    ProcessOutcome outcome;
    if (spawned != 0) {
        close(pipeFds[0]);
        return outcome;
    }
    char buffer[4096];
    ssize_t n = 0;
    // Output is drained before waitpid, as a child blocked on a full pipe would never exit.
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        outcome.out.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

}  // namespace kl::test
