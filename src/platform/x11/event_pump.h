#pragma once

#include "platform/callbacks.h"

#include <QObject>
#include <QSocketNotifier>

#include <xcb/xcb.h>

#include <functional>
#include <utility>

namespace platform::x11 {

// Reads the events of a private connection from the event loop: a socket
// notifier wakes it as soon as the server sent something. A reply read in
// between (any round trip on the connection) may have queued events that the
// notifier never reports, so users call `drain` before relying on what the
// events say.
class XcbEventPump {
public:
    XcbEventPump(xcb_connection_t* connection,
                 std::function<void(const xcb_generic_event_t&)> handle);
    XcbEventPump(const XcbEventPump&) = delete;
    XcbEventPump& operator=(const XcbEventPump&) = delete;

    // Hands every event queued or readable now to the handler, without waiting.
    void drain();

private:
    xcb_connection_t* connection_;
    std::function<void(const xcb_generic_event_t&)> handle_;
    QSocketNotifier notifier_;
};

}  // namespace platform::x11
