#pragma once

#include "platform/desktop_services.h"

#include <QDeadlineTimer>
#include <QObject>

#include <xcb/xcb.h>

#include <chrono>
#include <functional>
#include <optional>

namespace platform::x11 {

// The frontmost application and activation, through the window manager's
// EWMH properties and messages.
class WindowFocus {
public:
    WindowFocus(xcb_connection_t* connection, xcb_window_t root);
    WindowFocus(const WindowFocus&) = delete;
    WindowFocus& operator=(const WindowFocus&) = delete;

    // How long activate waits for the window manager to carry it out, and
    // how often it looks.
    static constexpr std::chrono::milliseconds kActivationWait{1000};
    static constexpr std::chrono::milliseconds kActivationPoll{2};

    // The window in _NET_ACTIVE_WINDOW: its WM_CLASS class and _NET_WM_PID.
    std::optional<RunningApp> frontmost();
    // Whether `window` is the active one and holds the keyboard focus, or
    // another does, or it no longer exists.
    FocusState focusOf(xcb_window_t window);
    // Asks the window manager to activate `window`, as a pager does.
    void requestActivation(xcb_window_t window);
    // Asks, then `done(true)` once `window` is active and holds the keyboard
    // focus, `done(false)` when that did not happen within kActivationWait.
    void activate(xcb_window_t window, std::function<void(bool active)> done);

private:
    void check(xcb_window_t window, QDeadlineTimer bound, std::function<void(bool)> done);
    xcb_window_t activeWindow();
    bool holdsFocus(xcb_window_t window);
    bool exists(xcb_window_t window);

    xcb_connection_t* connection_;
    xcb_window_t root_;
    xcb_atom_t netActiveWindow_;
    xcb_atom_t netWmPid_;
    QObject context_;  // declared last: gone first, with the polls not yet run
};

}  // namespace platform::x11
