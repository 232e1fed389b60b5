#pragma once

#include <QTimer>

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

namespace platform::x11 {

// Synthetic keys through XTest: the server treats them as typed on the
// keyboard, unlike sent events, which toolkits ignore.
class KeySynth {
public:
    // `connection` stays ours for the duration; it must have XTest.
    explicit KeySynth(xcb_connection_t* connection);
    ~KeySynth();
    KeySynth(const KeySynth&) = delete;
    KeySynth& operator=(const KeySynth&) = delete;

    // How long postKey waits for the user to let go of the keys still held
    // (the hotkey's own keys, usually) before it types anyway.
    static constexpr std::chrono::milliseconds kReleaseWait{1000};
    // How long a spare keycode keeps a Latin symbol lent to it after the
    // last stroke that used it.
    static constexpr std::chrono::milliseconds kLendTime{2000};

    // Presses and releases the physical key of `keyCode` (a virtual key
    // code) with exactly the modifiers of `flags` (KeyFlag bits) held.
    void postKey(std::uint16_t keyCode, std::uint64_t flags);

private:
    bool anyKeyHeld();
    void waitUntilKeysReleased();
    void fakeKey(std::uint8_t type, xcb_keycode_t keycode);
    // A spare keycode that types `latin` in any layout group.
    std::optional<xcb_keycode_t> lendKeycode(xkb_keysym_t latin);
    void returnLentKeycodes();

    xcb_connection_t* connection_;
    std::map<xkb_keysym_t, xcb_keycode_t> lent_;
    QTimer returnTimer_;  // on the main thread
};

}  // namespace platform::x11
