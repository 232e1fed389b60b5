#pragma once

#include <QAbstractNativeEventFilter>

#include <xcb/xcb.h>

namespace platform::x11 {

// Brings Qt up to date with the server. The pipeline blocks the main thread
// while a copy lands, so Qt has not yet seen the new clipboard owner: its
// idea of the server time is older than the owner's (the server then ignores
// Qt's claim to the selection, and owners refuse its requests), and it may
// still hold the old owner's list of formats.
//
// A marker: a property change on the root window, which Qt watches. Once Qt
// has handled it, it has handled everything the server sent before, and
// taken the marker's time as its own.
class QtCatchUp final : public QAbstractNativeEventFilter {
public:
    // `control`: a connection of ours to the same display.
    QtCatchUp(xcb_connection_t* control, xcb_window_t root, xcb_atom_t marker);
    ~QtCatchUp() override;
    QtCatchUp(const QtCatchUp&) = delete;
    QtCatchUp& operator=(const QtCatchUp&) = delete;

    // Runs Qt's handling of X events (no timers, no user input) until the
    // marker went through, for at most a second. False when it did not.
    bool run();
    // The server time of the last marker that went through (0 before any).
    xcb_timestamp_t lastTime() const { return time_; }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    xcb_connection_t* control_;
    xcb_window_t root_;
    xcb_atom_t marker_;
    bool seen_ = false;
    xcb_timestamp_t time_ = XCB_CURRENT_TIME;
};

}  // namespace platform::x11
