#pragma once

#include "platform/desktop_services.h"

#include <QAbstractNativeEventFilter>

#include <xcb/xcb.h>

#include <functional>
#include <map>
#include <optional>

namespace platform::x11 {

// Failed hotkey registrations. Zero is success.
namespace HotKeyStatus {
// Another client already grabs the combination (the server's BadAccess), or
// QuilloAI registered it already.
inline constexpr std::int32_t kTaken = -9878;
// No such registration (unregistering twice).
inline constexpr std::int32_t kUnknownRef = -9876;
// A key code with no physical key behind it.
inline constexpr std::int32_t kUnknownKey = -9877;
// The server refused the grab for another reason.
inline constexpr std::int32_t kGrabFailed = -9870;
}  // namespace HotKeyStatus

// Global hotkeys as passive key grabs on the root window of Qt's connection,
// so their key presses arrive through Qt's event loop on the main thread,
// where a native event filter hands them to the handler.
class HotKeyGrabs final : public QAbstractNativeEventFilter {
public:
    HotKeyGrabs(xcb_connection_t* qtConnection, xcb_window_t root, std::uint16_t altMask,
                std::uint16_t superMask, std::uint16_t numLockMask);
    ~HotKeyGrabs() override;
    HotKeyGrabs(const HotKeyGrabs&) = delete;
    HotKeyGrabs& operator=(const HotKeyGrabs&) = delete;

    HotKeyRegistration registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, HotKeyID id);
    std::int32_t unregisterHotKey(HotKeyRef ref);
    void setHandler(std::function<void(HotKeyID)> handler) { handler_ = std::move(handler); }

    // Whether grabbing works at all: grabs and frees a combination nobody uses.
    bool canGrab();

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    struct Grab {
        xcb_keycode_t keycode;
        std::uint16_t mask;
        HotKeyID id;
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
    std::map<HotKeyRef, Grab> grabs_;
    HotKeyRef nextRef_ = 1;
    std::function<void(HotKeyID)> handler_;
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
