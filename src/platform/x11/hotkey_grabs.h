#pragma once

#include "platform/desktop_services.h"

#include <QAbstractNativeEventFilter>

#include <xcb/xcb.h>

#include <functional>
#include <map>
#include <optional>

namespace platform::x11 {

// The codes of failed hotkey registrations, as the log shows them. Zero is success.
namespace HotkeyStatus {
// Another client already grabs the combination (the server's BadAccess), or
// QuilloAI registered it already.
inline constexpr std::int32_t kTaken = -9878;
// A key code with no physical key behind it.
inline constexpr std::int32_t kUnknownKey = -9877;
// The server refused the grab for another reason.
inline constexpr std::int32_t kGrabFailed = -9870;
}  // namespace HotkeyStatus

// Global hotkeys as passive key grabs on the root window of Qt's connection,
// so their key presses arrive through Qt's event loop on the main thread,
// where a native event filter calls the pressed hotkey's callback.
class HotkeyGrabs final : public QAbstractNativeEventFilter {
public:
    HotkeyGrabs(xcb_connection_t* qtConnection, xcb_window_t root, std::uint16_t altMask,
                std::uint16_t superMask, std::uint16_t numLockMask);
    ~HotkeyGrabs() override;
    HotkeyGrabs(const HotkeyGrabs&) = delete;
    HotkeyGrabs& operator=(const HotkeyGrabs&) = delete;

    HotkeyRegistration registerHotkey(std::uint32_t keyCode, std::uint32_t modifiers,
                                      std::function<void()> pressed);
    // False when `handle` is not registered.
    bool unregisterHotkey(HotkeyHandle handle);

    // Whether grabbing works at all: grabs and frees a combination nobody uses.
    bool canGrab();

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    struct Grab {
        xcb_keycode_t keycode;
        std::uint16_t mask;
        std::function<void()> pressed;
    };
    std::uint16_t maskOf(std::uint32_t modifiers) const;
    // 0, or the X error code of the first variant that failed (all undone then).
    std::uint8_t grabVariants(xcb_keycode_t keycode, std::uint16_t mask);
    void ungrabVariants(xcb_keycode_t keycode, std::uint16_t mask);

    xcb_connection_t* connection_;
    xcb_window_t root_;
    std::uint16_t altMask_;
    std::uint16_t superMask_;
    std::uint16_t numLockMask_;
    std::map<HotkeyHandle, Grab> grabs_;
    HotkeyHandle nextHandle_ = 1;
    // A held hotkey repeats its key press; it fires once per press. The
    // press ends with the key's release, seen on whichever of our windows
    // the server delivers it to.
    std::optional<xcb_keycode_t> down_;
    // The last key released: a repeat's release and press carry one time.
    struct Release {
        xcb_keycode_t keycode;
        xcb_timestamp_t time;
    };
    std::optional<Release> lastRelease_;
};

}  // namespace platform::x11
