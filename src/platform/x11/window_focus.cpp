/*
 * Reads which window the window manager marks active, and which application it belongs to, and
 * asks the window manager to activate a window. frontmost and focusOf read _NET_ACTIVE_WINDOW on
 * the root with a round trip each, and focusOf also walks the keyboard focus up through its
 * parents. activate sends the request, then re-runs check from single-shot timers on context_
 * every kActivationPoll. It stops once the window is both active and focused, or once
 * kActivationWait has run out.
 */
#include "platform/x11/window_focus.h"

#include "platform/x11/xcb_util.h"

#include <QTimer>

namespace platform::x11 {

WindowFocus::WindowFocus(xcb_connection_t* connection, xcb_window_t root)
    : connection_(connection),
      root_(root),
      netActiveWindow_(internAtom(connection, "_NET_ACTIVE_WINDOW")),
      netWmPid_(internAtom(connection, "_NET_WM_PID")) {}

xcb_window_t WindowFocus::activeWindow() {
    // A missing property, or one of another type, comes back with no 32-bit value and so reads as
    // XCB_NONE.
    return windowCardinal(connection_, root_, netActiveWindow_, XCB_ATOM_WINDOW).value_or(XCB_NONE);
}

std::optional<RunningApp> WindowFocus::frontmost() {
    const xcb_window_t window = activeWindow();
    if (window == XCB_NONE) {
        return std::nullopt;
    }
    RunningApp app;
    app.window = window;
    // WM_CLASS holds the instance name, then the class name.
    const std::vector<std::string> wmClass = windowStrings(connection_, window, XCB_ATOM_WM_CLASS);
    // The class name is preferred and the instance name is the fallback: "xterm\0XTerm\0" gives
    // "XTerm". With no WM_CLASS at all, identifier keeps its default.
    if (wmClass.size() >= 2) {
        app.identifier = wmClass[1];
    } else if (!wmClass.empty()) {
        app.identifier = wmClass[0];
    }
    // Without _NET_WM_PID the process id is 0.
    app.processId = windowCardinal(connection_, window, netWmPid_, XCB_ATOM_CARDINAL).value_or(0);
    return app;
}

// The focus usually sits on the window itself, sometimes on a child of it.
bool WindowFocus::holdsFocus(xcb_window_t window) {
    const XcbPtr<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    if (!focus) {
        return false;
    }
    xcb_window_t current = focus->focus;
    // Walks up from the focused window until None, PointerRoot or the root. With the focus on
    // child C of window W, C fails the test, its parent W matches, and the result is true.
    while (current != XCB_NONE && current != XCB_INPUT_FOCUS_POINTER_ROOT && current != root_) {
        if (current == window) {
            return true;
        }
        const XcbPtr<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, current), nullptr));
        // A window in the chain that vanished mid-walk makes the query fail, and that counts as
        // not holding the focus.
        if (!tree) {
            return false;
        }
        current = tree->parent;
    }
    return false;
}

bool WindowFocus::exists(xcb_window_t window) {
    const XcbPtr<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
        connection_, xcb_get_window_attributes(connection_, window), nullptr));
    // A request error gives no reply, and that is taken to mean the window is gone.
    return attributes != nullptr;
}

FocusState WindowFocus::focusOf(xcb_window_t window) {
    // Both must hold. The active mark without the focus, or the focus without the mark, gives
    // Elsewhere while the window still exists.
    if (activeWindow() == window && holdsFocus(window)) {
        return FocusState::Holds;
    }
    return exists(window) ? FocusState::Elsewhere : FocusState::Gone;
}

void WindowFocus::requestActivation(xcb_window_t window) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    // Format 32 makes data32 the payload. Sending to the root with the substructure masks reaches
    // the window manager, which selects redirect there.
    message.format = 32;
    message.window = window;
    message.type = netActiveWindow_;
    // Source indication 2 (a pager): the window manager's focus-stealing
    // prevention does not apply to what the user asked for.
    message.data.data32[0] = 2;
    message.data.data32[1] = XCB_CURRENT_TIME;
    message.data.data32[2] = XCB_NONE;
    xcb_send_event(connection_, 0, root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    // Flushes so the request leaves now instead of waiting in the output buffer.
    xcb_flush(connection_);
}

void WindowFocus::activate(xcb_window_t window, std::function<void(bool)> done) {
    if (!exists(window)) {
        // The failure is posted through a zero timer, so done never runs inside activate, just as
        // on the polling path.
        QTimer::singleShot(0, &context_, [done = std::move(done)] { done(false); });
        return;
    }
    requestActivation(window);
    // The deadline starts after the request is sent. At 1000 ms and a 2 ms poll, that allows about
    // 500 checks.
    const QDeadlineTimer bound(kActivationWait);
    QTimer::singleShot(kActivationPoll, Qt::PreciseTimer, &context_,
                       [this, window, bound, done = std::move(done)]() mutable {
                           check(window, bound, std::move(done));
                       });
}

// The window manager sets _NET_ACTIVE_WINDOW and the focus in either order,
// and announces neither to us: look again until both are there.
void WindowFocus::check(xcb_window_t window, QDeadlineTimer bound, std::function<void(bool)> done) {
    const bool active = activeWindow() == window && holdsFocus(window);
    // The state is tested before the deadline, so a success found on the last poll still reports
    // true.
    if (active || bound.hasExpired()) {
        done(active);
        return;
    }
    QTimer::singleShot(kActivationPoll, Qt::PreciseTimer, &context_,
                       [this, window, bound, done = std::move(done)]() mutable {
                           check(window, bound, std::move(done));
                       });
}

}  // namespace platform::x11
