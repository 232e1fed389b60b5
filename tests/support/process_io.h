#pragma once

#include "support/wait_until.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// What the display servers' starters (support/x_server.cpp,
// support/sway_server.cpp, support/gnome_shell.cpp) share about the processes they start.

// In a forked child: sets `env` (an empty value unsets the variable), then
// runs `command`, found on PATH. Never returns; exits 127 when it cannot run.
[[noreturn]] inline void execInChild(const std::vector<std::string>& command,
                                     const std::map<std::string, std::string>& env = {}) {
    for (const auto& [name, value] : env) {
        if (value.empty()) {
            ::unsetenv(name.c_str());
        } else {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    std::vector<char*> argv;
    for (const std::string& arg : command) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

// Starts `command` with `env` in a process group of its own, its output to
// the file `output` (nothing when empty), standard input and output from the
// given descriptors when set. Stopping the group stops what it started, and
// the child goes with the test when the test is killed first.
inline pid_t spawnInGroup(const std::vector<std::string>& command,
                          const std::map<std::string, std::string>& env, const std::string& output,
                          int stdinFd = -1, int stdoutFd = -1) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // Its own process group: stopping it stops what it started too. And
        // it goes with the test when the test is killed before it can stop it.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int devNull = ::open("/dev/null", O_RDWR);
        const int sink =
            output.empty() ? devNull : ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(stdinFd >= 0 ? stdinFd : devNull, 0);
        ::dup2(stdoutFd >= 0 ? stdoutFd : sink, 1);
        ::dup2(sink, 2);
        execInChild(command, env);
    }
    return pid;
}

// What readPipe read, and whether the writers closed the pipe meanwhile.
struct PipeReading {
    std::string text;
    bool ended = false;
};

// Reads the pipe `fd` until `enough(text)` holds for what was read, the
// writers close it, or `bound` (scaled) passed; it never waits past the bound.
template <typename Enough>
PipeReading readPipe(int fd, std::chrono::milliseconds bound, Enough enough) {
    PipeReading reading;
    const auto deadline = std::chrono::steady_clock::now() + scaledBound(bound);
    while (!enough(reading.text)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            reading.ended = true;
            break;
        }
        reading.text.append(buffer, static_cast<std::size_t>(n));
    }
    return reading;
}
