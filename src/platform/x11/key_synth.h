#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>

namespace platform::x11 {

// Synthetic keys through XTest: the server treats them as typed on the
// keyboard, unlike sent events, which toolkits ignore.
class KeySynth {
public:
    // `connection` stays ours for the duration; it must have XTest.
    explicit KeySynth(xcb_connection_t* connection) : connection_(connection) {}

    // How long postKey waits for the user to let go of the keys still held
    // (the hotkey's own keys, usually) before it types anyway.
    static constexpr std::chrono::milliseconds kReleaseWait{1000};

    // Presses and releases the physical key of `keyCode` (a virtual key
    // code) with exactly the modifiers of `flags` (KeyFlag bits) held.
    void postKey(std::uint16_t keyCode, std::uint64_t flags);

private:
    bool anyKeyHeld();
    void waitUntilKeysReleased();
    void fakeKey(std::uint8_t type, xcb_keycode_t keycode);

    xcb_connection_t* connection_;
};

}  // namespace platform::x11
