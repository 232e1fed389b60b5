#include "platform/x11/paste_watch.h"

#include "platform/x11/xcb_util.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdint>

namespace platform::x11 {

PasteWatch::PasteWatch(xcb_connection_t* qtConnection)
    : clipboard_(internAtom(qtConnection, "CLIPBOARD")) {
    // The text formats a target may ask for. TARGETS (the list of formats)
    // and private formats are asked before the text and do not count.
    for (const char* name : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING",
                             "TEXT", "COMPOUND_TEXT"}) {
        textTargets_.push_back(internAtom(qtConnection, name));
    }
    QCoreApplication::instance()->installNativeEventFilter(this);
}

PasteWatch::~PasteWatch() {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        app->removeNativeEventFilter(this);
    }
}

bool PasteWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") {
        return false;
    }
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST) {
        return false;
    }
    const auto* request = reinterpret_cast<const xcb_selection_request_event_t*>(event);
    if (settling_ != nullptr && request->selection == clipboard_) {
        settling_->start();
    }
    // Server times wrap around: compare by their difference.
    const bool forThePaste = request->time == XCB_CURRENT_TIME ||
                             static_cast<std::int32_t>(request->time - pastedAfter_) >= 0;
    if (request->selection == clipboard_ && forThePaste &&
        std::find(textTargets_.begin(), textTargets_.end(), request->target) !=
            textTargets_.end()) {
        taken_ = true;
        if (waiting_) {
            waiting_->quit();
        }
    }
    return false;  // Qt serves it.
}

bool PasteWatch::waitUntilTaken(int timeoutMs) {
    if (taken_ || timeoutMs <= 0) {
        return taken_;
    }
    QElapsedTimer elapsed;
    elapsed.start();
    {
        QEventLoop loop;
        QTimer timeout;
        timeout.setSingleShot(true);
        QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
        timeout.start(timeoutMs);
        waiting_ = &loop;
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        waiting_ = nullptr;
    }
    if (!taken_) {
        return false;
    }
    // A text fetch that only looked like the paste (an editor's paste history
    // fetching after an idle pause, stamped with a fresh time) can come just
    // before the paste's own. Let requests settle: the clipboard stays ours
    // until nobody has asked for it for a moment.
    constexpr int kQuietMs = 30;
    const int left = timeoutMs - static_cast<int>(elapsed.elapsed());
    if (left > 0) {
        QEventLoop quiet;
        QTimer settle;
        settle.setSingleShot(true);
        settle.setInterval(kQuietMs);
        QTimer bound;
        bound.setSingleShot(true);
        QObject::connect(&settle, &QTimer::timeout, &quiet, &QEventLoop::quit);
        QObject::connect(&bound, &QTimer::timeout, &quiet, &QEventLoop::quit);
        settle.start();
        bound.start(left);
        settling_ = &settle;
        quiet.exec(QEventLoop::ExcludeUserInputEvents);
        settling_ = nullptr;
    }
    return true;
}

}  // namespace platform::x11
