#include "platform/x11/qt_catch_up.h"

#include "platform/x11/event_pump.h"

#include <QCoreApplication>

namespace platform::x11 {

QtCatchUp::QtCatchUp(xcb_connection_t* control, xcb_window_t root, xcb_atom_t marker)
    : control_(control), root_(root), marker_(marker) {
    bound_.setSingleShot(true);
    bound_.setInterval(kBound);
    QObject::connect(&bound_, &QTimer::timeout, &context_, [this] { finishRound(false); });
    QCoreApplication::instance()->installNativeEventFilter(this);
}

QtCatchUp::~QtCatchUp() {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        app->removeNativeEventFilter(this);
    }
}

bool QtCatchUp::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") {
        return false;
    }
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) {
        return false;
    }
    const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
    if (notify->window != root_ || notify->atom != marker_) {
        return false;
    }
    time_ = notify->time;
    // A marker later than its bound ends the round after it a little early:
    // counting it instead would leave every later round waiting on a marker
    // that may never come.
    if (inFlight_) {
        // The answers are posted: they run after Qt has handled this event
        // too, and taken its time.
        finishRound(true);
    }
    return false;
}

void QtCatchUp::run(std::function<void(bool)> done) {
    if (inFlight_) {
        next_.push_back(std::move(done));
        return;
    }
    round_.push_back(std::move(done));
    postMarker();
}

void QtCatchUp::postMarker() {
    inFlight_ = true;
    // Appending nothing changes nothing but still notifies, with the server's time.
    xcb_change_property(control_, XCB_PROP_MODE_APPEND, root_, marker_, XCB_ATOM_INTEGER, 32, 0,
                        nullptr);
    xcb_flush(control_);
    bound_.start();
}

void QtCatchUp::finishRound(bool seen) {
    bound_.stop();
    inFlight_ = false;
    postTo(&context_, [answers = std::move(round_), seen] {
        for (const auto& answer : answers) {
            answer(seen);
        }
    });
    round_.clear();
    if (!next_.empty()) {
        round_ = std::move(next_);
        next_.clear();
        postMarker();
    }
}

}  // namespace platform::x11
