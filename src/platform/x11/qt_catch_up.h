#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QTimer>

#include <xcb/xcb.h>

#include <chrono>
#include <functional>
#include <vector>

namespace platform::x11 {

// Brings Qt up to date with the server. Qt may not yet have handled the
// events that announce a new clipboard owner: its idea of the server time is
// then older than the owner's (the server ignores Qt's claim to the
// selection, and owners refuse its requests), and it may still hold the old
// owner's list of formats.
//
// A marker: a property change on the root window, which Qt watches. Once Qt
// has handled it, it has handled everything the server sent before, and
// taken the marker's time as its own. Requests made while a marker is on its
// way share the next one: one marker at a time, each for everybody who asked
// before it was posted.
class QtCatchUp final : public QAbstractNativeEventFilter {
public:
    // How long a marker may take before its round answers false.
    static constexpr std::chrono::milliseconds kBound{1000};

    // `control`: a connection of ours to the same display.
    QtCatchUp(xcb_connection_t* control, xcb_window_t root, xcb_atom_t marker);
    ~QtCatchUp() override;
    QtCatchUp(const QtCatchUp&) = delete;
    QtCatchUp& operator=(const QtCatchUp&) = delete;

    // `done(true)`, posted, once Qt has handled every event the server sent
    // before this call; `done(false)` when the marker did not go through
    // within kBound.
    void run(std::function<void(bool caughtUp)> done);
    // The server time of the last marker that went through (0 before any).
    xcb_timestamp_t lastTime() const { return time_; }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    void postMarker();
    void finishRound(bool seen);

    xcb_connection_t* control_;
    xcb_window_t root_;
    xcb_atom_t marker_;
    xcb_timestamp_t time_ = XCB_CURRENT_TIME;
    bool inFlight_ = false;
    std::vector<std::function<void(bool)>> round_;  // waiting for the marker in flight
    std::vector<std::function<void(bool)>> next_;   // asked after it was posted
    QTimer bound_;
    QObject context_;  // declared last: gone first, with the answers not yet run
};

}  // namespace platform::x11
