#include "platform/x11/qt_catch_up.h"

#include <QCoreApplication>

#include <chrono>
#include <thread>

namespace platform::x11 {

QtCatchUp::QtCatchUp(xcb_connection_t* control, xcb_window_t root, xcb_atom_t marker)
    : control_(control), root_(root), marker_(marker) {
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
    if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
        const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (notify->window == root_ && notify->atom == marker_) {
            seen_ = true;
            time_ = notify->time;
        }
    }
    return false;  // Qt handles it too, and takes its time.
}

bool QtCatchUp::run() {
    seen_ = false;
    // Appending nothing changes nothing but still notifies, with the server's time.
    xcb_change_property(control_, XCB_PROP_MODE_APPEND, root_, marker_, XCB_ATOM_INTEGER, 32, 0,
                        nullptr);
    xcb_flush(control_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents |
                                        QEventLoop::X11ExcludeTimers);
        if (seen_ || std::chrono::steady_clock::now() >= deadline) {
            return seen_;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

}  // namespace platform::x11
