#pragma once

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>

// The bounds tests wait with are for a hung program, not a slow machine.
// QUILLOAI_TEST_TIME_SCALE (a number, 1 when unset or not above 1) multiplies
// every bound given to the helpers below: a machine that is loaded, or a
// build under the sanitizers, waits longer before a test gives up. What the
// product's own timers do never changes with it.
inline double testTimeScale() {
    static const double scale = [] {
        const char* text = std::getenv("QUILLOAI_TEST_TIME_SCALE");
        const double value = text ? std::strtod(text, nullptr) : 1.0;
        return std::isfinite(value) && value > 1.0 ? value : 1.0;
    }();
    return scale;
}

// `bound` as this run waits it.
inline std::chrono::milliseconds scaledBound(std::chrono::milliseconds bound) {
    return std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(std::ceil(bound.count() * testTimeScale())));
}

// Waits until `condition` holds, checking every few milliseconds, at most
// `bound` (scaled); whether it held. For waits that need no event loop.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + scaledBound(bound);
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

// Reads with `read` until it gives `expected` or `bound` (scaled) passed; the
// last reading (for the failure's message).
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

// Runs Qt's event loop until `condition` holds or `bound` (scaled) passed;
// whether it held. The loop sleeps only in its wait for events, so timers and
// window-system events are handled the moment they are due, as in the
// application. For waits on the test's own Qt objects.
bool runEventsUntil(const std::function<bool()>& condition,
                    std::chrono::milliseconds bound = std::chrono::seconds(5));

// Runs Qt's event loop for `duration`, not scaled: a pause in which nothing
// is expected to happen, as a user's pause is.
void runEventsFor(std::chrono::milliseconds duration);
