#include "platform/x11/event_pump.h"

#include "platform/x11/xcb_util.h"

namespace platform::x11 {

XcbEventPump::XcbEventPump(xcb_connection_t* connection,
                           std::function<void(const xcb_generic_event_t&)> handle)
    : connection_(connection),
      handle_(std::move(handle)),
      notifier_(xcb_get_file_descriptor(connection), QSocketNotifier::Read) {
    QObject::connect(&notifier_, &QSocketNotifier::activated, &notifier_, [this] { drain(); });
}

void XcbEventPump::drain() {
    // Reads what the socket holds without blocking; an empty socket ends it.
    while (xcb_generic_event_t* raw = xcb_poll_for_event(connection_)) {
        const XcbPtr<xcb_generic_event_t> event(raw);
        handle_(*event);
    }
    if (xcb_connection_has_error(connection_)) {
        // A broken connection stays readable: nothing more will come.
        notifier_.setEnabled(false);
    }
}

}  // namespace platform::x11
