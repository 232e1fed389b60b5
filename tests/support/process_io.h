#pragma once

#include "support/wait_until.h"

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

// What the display servers' starters (support/x_server.cpp,
// support/sway_server.cpp) share about the processes they start.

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
