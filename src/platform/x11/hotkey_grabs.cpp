#include "platform/x11/hotkey_grabs.h"

#include "platform/key_codes.h"
#include "platform/x11/keyboard_map.h"
#include "platform/x11/xcb_util.h"

#include <QCoreApplication>

#include <array>

namespace platform::x11 {

HotkeyGrabs::HotkeyGrabs(xcb_connection_t* qtConnection, xcb_window_t root, std::uint16_t altMask,
                         std::uint16_t superMask, std::uint16_t numLockMask)
    : connection_(qtConnection),
      root_(root),
      altMask_(altMask),
      superMask_(superMask),
      numLockMask_(numLockMask) {
    QCoreApplication::instance()->installNativeEventFilter(this);
}

HotkeyGrabs::~HotkeyGrabs() {
    for (const auto& [handle, grab] : grabs_) {
        ungrabVariants(grab.keycode, grab.mask);
    }
    xcb_flush(connection_);
    if (QCoreApplication* app = QCoreApplication::instance()) {
        app->removeNativeEventFilter(this);
    }
}

// Command = Ctrl, Option = Alt, Control = Super, Shift = Shift.
std::uint16_t HotkeyGrabs::maskOf(std::uint32_t modifiers) const {
    std::uint16_t mask = 0;
    if (modifiers & HotkeyModifier::Command)
        mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & HotkeyModifier::Option)
        mask |= altMask_;
    if (modifiers & HotkeyModifier::Control)
        mask |= superMask_;
    if (modifiers & HotkeyModifier::Shift)
        mask |= XCB_MOD_MASK_SHIFT;
    return mask;
}

std::uint8_t HotkeyGrabs::grabVariants(xcb_keycode_t keycode, std::uint16_t mask) {
    // A grab matches the modifier state exactly: grab it with NumLock and
    // CapsLock on too, or the hotkey dies when one of them is lit.
    const std::array<std::uint16_t, 4> locks{
        0, numLockMask_, XCB_MOD_MASK_LOCK,
        static_cast<std::uint16_t>(numLockMask_ | XCB_MOD_MASK_LOCK)};
    std::uint8_t error = 0;
    {
        CheckedRequests requests(connection_);
        for (const std::uint16_t lock : locks) {
            requests.add(xcb_grab_key_checked(connection_, 0, root_,
                                              static_cast<std::uint16_t>(mask | lock), keycode,
                                              XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        }
        error = requests.firstErrorCode();
    }
    if (error != 0) {
        // Undoes only our own grabs: another client's stay untouched.
        ungrabVariants(keycode, mask);
    }
    return error;
}

void HotkeyGrabs::ungrabVariants(xcb_keycode_t keycode, std::uint16_t mask) {
    for (const std::uint16_t lock :
         {std::uint16_t{0}, numLockMask_, std::uint16_t{XCB_MOD_MASK_LOCK},
          static_cast<std::uint16_t>(numLockMask_ | XCB_MOD_MASK_LOCK)}) {
        xcb_ungrab_key(connection_, keycode, root_, static_cast<std::uint16_t>(mask | lock));
    }
    xcb_flush(connection_);
}

namespace {

HotkeyRegistration refused(const char* why, std::int32_t code) {
    return HotkeyRegistration{std::nullopt, why, code};
}

}  // namespace

HotkeyRegistration HotkeyGrabs::registerHotkey(std::uint32_t keyCode, std::uint32_t modifiers,
                                               std::function<void()> pressed) {
    const auto key =
        keyCode <= 0xFFFF ? keyByVirtualCode(static_cast<std::uint16_t>(keyCode)) : std::nullopt;
    if (!key) {
        return refused("no such key", HotkeyStatus::kUnknownKey);
    }
    const auto keycode = static_cast<xcb_keycode_t>(key->evdevCode + 8);
    const std::uint16_t mask = maskOf(modifiers);
    // The server lets one client grab a combination twice; the second
    // registration would then vanish with the first one's unregistration.
    for (const auto& [handle, grab] : grabs_) {
        if (grab.keycode == keycode && grab.mask == mask) {
            return refused("already registered", HotkeyStatus::kTaken);
        }
    }
    if (const std::uint8_t error = grabVariants(keycode, mask); error != 0) {
        return error == XCB_ACCESS ? refused("taken by another program", HotkeyStatus::kTaken)
                                   : refused("refused by the X server", HotkeyStatus::kGrabFailed);
    }
    const HotkeyHandle handle = nextHandle_++;
    grabs_[handle] = Grab{keycode, mask, std::move(pressed)};
    return HotkeyRegistration{handle, {}, 0};
}

bool HotkeyGrabs::unregisterHotkey(HotkeyHandle handle) {
    const auto found = grabs_.find(handle);
    if (found == grabs_.end()) {
        return false;
    }
    ungrabVariants(found->second.keycode, found->second.mask);
    grabs_.erase(found);
    return true;
}

bool HotkeyGrabs::canGrab() {
    // A keycode with no symbols, with every modifier: nobody else wants it.
    const std::optional<xcb_keycode_t> spare = findSpareKeycode(connection_);
    const xcb_keycode_t keycode = spare.value_or(xcb_get_setup(connection_)->max_keycode);
    const auto mask = static_cast<std::uint16_t>(XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT |
                                                 altMask_ | superMask_);
    if (grabVariants(keycode, mask) != 0) {
        return false;
    }
    ungrabVariants(keycode, mask);
    return true;
}

bool HotkeyGrabs::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") {
        return false;
    }
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const std::uint8_t type = event->response_type & 0x7f;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) {
        return false;
    }
    const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
    if (type == XCB_KEY_RELEASE) {
        // The release ends the press wherever it is delivered: to the root
        // while the passive grab holds the keyboard, or to a window of ours
        // whose own grab replaced it. The action menu grabs the keyboard as
        // it pops up, before the user has let go when nothing delays it (a
        // terminal's selection is read without a Copy keystroke): taken for
        // an auto-repeat, the next press would be swallowed.
        if (down_ == key->detail) {
            down_.reset();
        }
        lastRelease_ = Release{key->detail, key->time};
        return false;
    }
    if (key->event != root_) {
        return false;  // a key for one of our own windows
    }
    const auto relevant = static_cast<std::uint16_t>(XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT |
                                                     altMask_ | superMask_);
    const std::uint16_t state = key->state & relevant;
    for (const auto& [handle, grab] : grabs_) {
        if (grab.keycode != key->detail || grab.mask != state) {
            continue;
        }
        // The server repeats a held key as a release and a press stamped
        // with the same time (unless a client asked XKB for presses alone).
        const bool repeated =
            down_ == key->detail || (lastRelease_ && lastRelease_->keycode == key->detail &&
                                     lastRelease_->time == key->time);
        down_ = key->detail;
        if (repeated) {
            return true;
        }
        // The callback may register, unregister or replace its own hotkey.
        if (const std::function<void()> pressed = grab.pressed) {
            pressed();
        }
        return true;
    }
    return false;
}

}  // namespace platform::x11
