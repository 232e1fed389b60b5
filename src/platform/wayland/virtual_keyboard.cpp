#include "platform/wayland/virtual_keyboard.h"

#include "platform/desktop_services.h"
#include "platform/modifier_keys.h"
#include "platform/wayland/key_names.h"
#include "platform/wayland/wayland_connection.h"

#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <QTimer>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <ctime>

// What made GTK 3 applications seem to ignore Ctrl+letter shortcuts from a
// freshly created virtual keyboard, found under a headless sway 1.7 with
// gedit 43 and mousepad 0.5 (WAYLAND_DEBUG=client on the editor):
//
// - The keymap is not the cause. This one (xkbcommon's "evdev"/"pc105"/"us",
//   with its compat section and modifier map) with the modifiers request
//   before and after each key is obeyed by both editors: Ctrl+V pastes and
//   Ctrl+S saves, as the first stroke or after plain keys, whether our
//   keyboard was made before or after the editor started, and whether or not
//   another keyboard is on the seat. The editor receives keymap, enter,
//   modifiers(Control), key, modifiers(0) in that order and acts on them.
// - The keys that went missing were the first ones after the seat gained its
//   first keyboard. With no other keyboard (a headless compositor, or after
//   an earlier virtual keyboard was destroyed), creating ours makes the seat
//   announce the keyboard capability; each client then binds its own
//   wl_keyboard, in its own time, and the compositor delivers keys only to
//   keyboards already bound. Strokes sent right after creation are dropped
//   for that client (its log shows capabilities(2), get_keyboard, keymap,
//   enter, and no key for them); the strokes after are obeyed. A probe that
//   typed a plain key first and a shortcut next, or that looked at Ctrl+S
//   (gedit does not write a document nobody changed, so a lost plain key
//   looks like an ignored Ctrl+S), saw "shortcuts ignored".
// - A GTK editor's Ctrl+V pastes once the text has arrived: a Ctrl+S right
//   after the Ctrl+V may save before the paste lands.
//
// Hence: one keyboard for the whole run, never replaced, and when it is the
// seat's first keyboard the strokes of its first kNewKeyboardSettleMs wait
// (on a timer, in order) so that clients have bound theirs.

namespace platform::wayland {
namespace {

// The keymap as a sealed memory file the compositor can map.
int keymapFile(const std::string& text) {
    const int fd = ::memfd_create("quilloai-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return -1;
    }
    // With its terminating NUL: the size we announce includes it.
    std::size_t written = 0;
    while (written < text.size() + 1) {
        const ssize_t n = ::write(fd, text.c_str() + written, text.size() + 1 - written);
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        written += static_cast<std::size_t>(n);
    }
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return fd;
}

std::uint32_t maskOf(xkb_keymap* keymap, const char* name) {
    const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, name);
    return index == XKB_MOD_INVALID ? 0 : (1u << index);
}

}  // namespace

std::unique_ptr<VirtualKeyboard> VirtualKeyboard::create(WaylandConnection& connection,
                                                         std::string* whyNot) {
    const auto fail = [whyNot](const char* reason) {
        if (whyNot) {
            *whyNot = reason;
        }
        return nullptr;
    };
    if (!connection.virtualKeyboards() || !connection.seat()) {
        return fail("the compositor offers no virtual keyboard");
    }
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) {
        return fail("xkbcommon has no context");
    }
    // The default layout, from the rules every desktop uses.
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) {
        xkb_context_unref(context);
        return fail("cannot compile the \"us\" keymap");
    }
    std::unique_ptr<VirtualKeyboard> keyboard(new VirtualKeyboard(connection, context, keymap));
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    const int fd = text ? keymapFile(text) : -1;
    const std::size_t size = text ? std::strlen(text) + 1 : 0;
    std::free(text);
    if (fd < 0) {
        return fail("cannot share the keymap with the compositor");
    }
    keyboard->firstOnSeat_ = !connection.seatHasKeyboard();
    keyboard->sinceCreated_.start();
    keyboard->keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(
        connection.virtualKeyboards(), connection.seat());
    zwp_virtual_keyboard_v1_keymap(keyboard->keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<std::uint32_t>(size));
    ::close(fd);  // the request carries its own copy
    connection.flush();
    return keyboard;
}

VirtualKeyboard::VirtualKeyboard(WaylandConnection& connection, xkb_context* context,
                                 xkb_keymap* keymap)
    : connection_(connection), xkbContext_(context), keymap_(keymap) {
    for (std::size_t i = 0; i < std::size(kModifierKeys); ++i) {
        modifierMasks_[i] = maskOf(keymap, kModifierKeys[i].xkbName);
    }
}

VirtualKeyboard::~VirtualKeyboard() {
    if (keyboard_) {
        zwp_virtual_keyboard_v1_destroy(keyboard_);
        connection_.flush();
    }
    xkb_keymap_unref(keymap_);
    xkb_context_unref(xkbContext_);
}

std::uint32_t VirtualKeyboard::modifierMask(std::uint64_t flags) const {
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < std::size(kModifierKeys); ++i) {
        if (flags & kModifierKeys[i].flag) {
            mask |= modifierMasks_[i];
        }
    }
    return mask;
}

std::uint32_t VirtualKeyboard::millisecondsNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

void VirtualKeyboard::postKey(std::uint16_t evdevCode, std::uint64_t flags,
                              std::function<void()> done) {
    Stroke stroke{evdevCode, flags, std::move(done)};
    const qint64 settling =
        firstOnSeat_ ? kNewKeyboardSettleMs - sinceCreated_.elapsed() : qint64{0};
    if (settling <= 0 && held_.empty()) {
        send(std::move(stroke));
        return;
    }
    if (held_.empty()) {
        QTimer::singleShot(std::max<qint64>(settling, 0), Qt::PreciseTimer, &context_,
                           [this] { sendHeld(); });
    }
    held_.push_back(std::move(stroke));
}

void VirtualKeyboard::sendHeld() {
    std::deque<Stroke> strokes = std::move(held_);
    held_.clear();
    for (Stroke& stroke : strokes) {
        send(std::move(stroke));
    }
}

void VirtualKeyboard::send(Stroke stroke) {
    const std::uint32_t evdevCode = stroke.evdevCode;
    const std::uint32_t mask = modifierMask(stroke.flags);
    zwp_virtual_keyboard_v1_modifiers(keyboard_, mask, 0, 0, 0);
    zwp_virtual_keyboard_v1_key(keyboard_, millisecondsNow(), evdevCode,
                                WL_KEYBOARD_KEY_STATE_PRESSED);
    zwp_virtual_keyboard_v1_key(keyboard_, millisecondsNow(), evdevCode,
                                WL_KEYBOARD_KEY_STATE_RELEASED);
    zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
    connection_.flush();
    connection_.sync(std::move(stroke.done));
}

std::string VirtualKeyboard::keyName(std::uint16_t evdevCode) const {
    return keyNameOn(keymap_, evdevCode);
}

}  // namespace platform::wayland
