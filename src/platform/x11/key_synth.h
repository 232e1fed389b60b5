#pragma once

#include "platform/key_codes.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QTimer>

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>

namespace platform::x11 {

class KeymapCache;

// Synthetic keys through XTest: the server treats them as typed on the
// keyboard, unlike sent events, which toolkits ignore.
class KeySynth {
public:
    // `connection` stays ours for the duration; it must have XTest. `keymap`
    // reads the same server.
    KeySynth(xcb_connection_t* connection, KeymapCache& keymap);
    ~KeySynth();
    KeySynth(const KeySynth&) = delete;
    KeySynth& operator=(const KeySynth&) = delete;

    // How long postKey waits for the user to let go of the keys still held
    // (the hotkey's own keys, usually) before it types anyway, and how often
    // it looks.
    static constexpr std::chrono::milliseconds kReleaseWait{1000};
    static constexpr std::chrono::milliseconds kReleasePoll{5};
    // How long a spare keycode keeps a Latin symbol lent to it after the
    // last stroke that used it.
    static constexpr std::chrono::milliseconds kLendTime{2000};

    // Presses and releases the physical key of `keyCode` (a virtual key
    // code) with exactly the modifiers of `flags` (KeyFlag bits) held, once
    // no key is held any more (or kReleaseWait passed), then `done`, posted.
    // Strokes are typed in the order they were asked for. With
    // `stillMeant`, the stroke is typed only when it holds right before the
    // key goes down: `done(false)` without a key otherwise.
    void postKey(std::uint16_t keyCode, std::uint64_t flags, std::function<bool()> stillMeant,
                 std::function<void(bool typed)> done);

private:
    struct Stroke {
        std::uint16_t keyCode;
        std::uint64_t flags;
        std::function<bool()> stillMeant;  // may be empty: always
        std::function<void(bool)> done;
        QDeadlineTimer releaseBound;
    };
    // Types the strokes in turn; waits with a timer while keys are held.
    void typePending();
    bool anyKeyHeld();
    void type(const KeyCodeInfo& key, std::uint64_t flags);
    void fakeKey(std::uint8_t type, xcb_keycode_t keycode);
    // A spare keycode that types `latin` in any layout group.
    std::optional<xcb_keycode_t> lendKeycode(xkb_keysym_t latin);
    void returnLentKeycodes();

    xcb_connection_t* connection_;
    KeymapCache& keymap_;
    std::deque<Stroke> strokes_;
    bool polling_ = false;  // a release poll is on its way
    std::map<xkb_keysym_t, xcb_keycode_t> lent_;
    QTimer returnTimer_;
    QObject context_;  // declared last: gone first, with the answers not yet run
};

}  // namespace platform::x11
