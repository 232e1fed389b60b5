#pragma once

#include "platform/desktop_services.h"

#include <xcb/xcb.h>

#include <chrono>
#include <optional>

namespace platform::x11 {

// The frontmost application and activation, through the window manager's
// EWMH properties and messages.
class WindowFocus {
public:
    WindowFocus(xcb_connection_t* connection, xcb_window_t root);

    // How long activate waits for the window manager to carry it out.
    static constexpr std::chrono::milliseconds kActivationWait{1000};

    // The window in _NET_ACTIVE_WINDOW: its WM_CLASS class and _NET_WM_PID.
    std::optional<RunningApp> frontmost();
    // Asks the window manager to activate `window`, as a pager does, and
    // waits (bounded) until it is active and holds the keyboard focus.
    // False when that did not happen in time.
    bool activate(xcb_window_t window);

private:
    xcb_window_t activeWindow();
    bool holdsFocus(xcb_window_t window);

    xcb_connection_t* connection_;
    xcb_window_t root_;
    xcb_atom_t netActiveWindow_;
    xcb_atom_t netWmPid_;
};

}  // namespace platform::x11
