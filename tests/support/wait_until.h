#pragma once

#include <time.h>

#include <chrono>
#include <string>

// Waits until `condition` holds, checking every few milliseconds, at most
// `bound`; whether it held. For tests whose waits need no event loop.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        struct timespec pause {
            0, 5'000'000
        };
        ::nanosleep(&pause, nullptr);
    }
}

// Reads with `read` until it gives `expected` or `bound` passed; the last
// reading (for the failure's message).
template <typename Read>
std::string readUntil(Read read, const std::string& expected, std::chrono::milliseconds bound) {
    std::string last;
    waitUntil(
        [&] {
            last = read();
            return last == expected;
        },
        bound);
    return last;
}
