#include "platform/x11/clipboard_watch.h"

#include <xcb/xfixes.h>

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace platform::x11 {

ClipboardWatch::ClipboardWatch(XcbConnection connection) : connection_(std::move(connection)) {
    xcb_connection_t* c = connection_.get();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!ext || !ext->present) {
        return;
    }
    // XFixes answers nothing before its version is negotiated.
    const XcbPtr<xcb_xfixes_query_version_reply_t> version(xcb_xfixes_query_version_reply(
        c, xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
        nullptr));
    if (!version || version->major_version < 1) {
        return;
    }
    xfixesFirstEvent_ = ext->first_event;

    // Selection events are reported for a window of ours; an unmapped one will do.
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, connection_.root(), 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    // A closing owner or a destroyed owner window also empties the clipboard.
    xcb_xfixes_select_selection_input(c, window, internAtom(c, "CLIPBOARD"),
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    sync(c);
    valid_ = !xcb_connection_has_error(c);
}

bool ClipboardWatch::drain() {
    bool sawSelectionEvent = false;
    while (xcb_generic_event_t* raw = xcb_poll_for_event(connection_.get())) {
        const XcbPtr<xcb_generic_event_t> event(raw);
        if ((event->response_type & 0x7f) == xfixesFirstEvent_ + XCB_XFIXES_SELECTION_NOTIFY) {
            ++count_;
            sawSelectionEvent = true;
        }
    }
    return sawSelectionEvent;
}

std::int64_t ClipboardWatch::changeCount() {
    if (valid_) {
        sync(connection_.get());
        drain();
    }
    return count_;
}

void ClipboardWatch::sleepUntilEvent(int maxMs) {
    using Clock = std::chrono::steady_clock;
    if (maxMs <= 0) {
        return;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(maxMs);
    if (!valid_) {
        ::poll(nullptr, 0, maxMs);
        return;
    }
    for (;;) {
        if (drain()) {
            return;
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return;
        }
        pollfd fd{xcb_get_file_descriptor(connection_.get()), POLLIN, 0};
        // Other traffic (a keyboard-mapping notice) may wake it too: go round again.
        if (::poll(&fd, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
            return;
        }
    }
}

}  // namespace platform::x11
