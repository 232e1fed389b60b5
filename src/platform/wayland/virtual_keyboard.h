#pragma once

#include "platform/modifier_keys.h"

#include <QElapsedTimer>
#include <QObject>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

struct xkb_context;
struct xkb_keymap;
struct zwp_virtual_keyboard_v1;

namespace platform::wayland {

class WaylandConnection;

// One virtual keyboard on the seat, created at start and kept: every
// synthetic key of the application goes through it. It carries its own
// keymap (the default "us" layout, compiled by xkbcommon), so key codes are
// evdev codes and modifier masks come from that keymap.
class VirtualKeyboard {
public:
    // How long strokes are held back after creation when ours is the seat's
    // first keyboard (see the note in virtual_keyboard.cpp).
    static constexpr int kNewKeyboardSettleMs = 500;

    // Nothing (and the reason) when the keymap cannot be compiled or shared.
    static std::unique_ptr<VirtualKeyboard> create(WaylandConnection& connection,
                                                   std::string* whyNot);
    ~VirtualKeyboard();
    VirtualKeyboard(const VirtualKeyboard&) = delete;
    VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;

    // Presses and releases the evdev key `evdevCode` with exactly the
    // modifiers `flags` (KeyFlag bits) held, then `done` once the compositor
    // has taken the keys. Strokes keep their order.
    void postKey(std::uint16_t evdevCode, std::uint64_t flags, std::function<void()> done);
    // What the key types on the keymap without modifiers, upper-cased.
    std::string keyName(std::uint16_t evdevCode) const;

private:
    VirtualKeyboard(WaylandConnection& connection, xkb_context* context, xkb_keymap* keymap);
    struct Stroke {
        std::uint16_t evdevCode;
        std::uint64_t flags;
        std::function<void()> done;
    };
    std::uint32_t modifierMask(std::uint64_t flags) const;
    void send(Stroke stroke);
    void sendHeld();
    static std::uint32_t millisecondsNow();

    WaylandConnection& connection_;
    xkb_context* xkbContext_;
    xkb_keymap* keymap_;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    // The keymap's mask of each of kModifierKeys, in its order.
    std::array<std::uint32_t, std::size(kModifierKeys)> modifierMasks_{};
    bool firstOnSeat_ = false;  // the seat had no keyboard before ours
    QElapsedTimer sinceCreated_;
    std::deque<Stroke> held_;  // strokes waiting for the settle time to pass
    QObject context_;          // declared last: gone first, with the strokes not yet sent
};

}  // namespace platform::wayland
