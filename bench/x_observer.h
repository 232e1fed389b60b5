#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Two private X connections of the benchmark: one watches, one types.
//
// The watching connection selects, on the root window, XInput 2 raw key
// presses of all master devices (delivered whatever grab is active, so the
// synthetic keys another client sends through XTest are seen) and XFixes
// selection-owner notifications for CLIPBOARD. A thread of its own sleeps in
// poll() on the connection and stamps each event with the monotonic clock
// the moment it is read.
//
// The typing connection is the user's hands: XTest presses and releases of
// physical keys, as xdotool sends them.
class XObserver {
public:
    using Clock = std::chrono::steady_clock;

    struct Event {
        enum class Kind { KeyPress, ClipboardOwner };
        Kind kind;
        Clock::time_point at;
        std::uint32_t detail;      // key code, or the new owner window
        std::uint32_t serverTime;  // the X server's time stamp (milliseconds)
        std::uint64_t batch;       // events read in one wake-up of the thread share it
    };

    explicit XObserver(const std::string& display);
    ~XObserver();
    XObserver(const XObserver&) = delete;
    XObserver& operator=(const XObserver&) = delete;

    // The key code that produces `keysym` without modifiers (or in any column).
    std::optional<xcb_keycode_t> keycodeOf(std::uint32_t keysym);

    // Presses `keys` in order and waits until the server has processed them (a round trip).
    void press(const std::vector<xcb_keycode_t>& keys);
    // Releases `keys` in reverse order. The moment the releases were handed
    // to the server: taken just before the flush that sends them, so it
    // precedes the last release's arrival by microseconds.
    Clock::time_point release(const std::vector<xcb_keycode_t>& keys);

    // The events read at or after `since`.
    std::vector<Event> eventsSince(Clock::time_point since) const;

private:
    void watch();

    xcb_connection_t* watcher_ = nullptr;
    xcb_connection_t* hands_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
    std::uint8_t xinputOpcode_ = 0;
    std::uint8_t xfixesFirstEvent_ = 0;
    int stopPipe_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::uint64_t batches_ = 0;
};
