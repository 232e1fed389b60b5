#include "platform/x11/paste_watch.h"

#include "platform/x11/xcb_util.h"

#include <QCoreApplication>

#include <algorithm>

namespace platform::x11 {

PasteWatch::PasteWatch(xcb_connection_t* qtConnection)
    : clipboard_(internAtom(qtConnection, "CLIPBOARD")), primary_(XCB_ATOM_PRIMARY) {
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

void PasteWatch::textReplaced() {
    timeKnown_ = false;
    fetches_.textReplaced();
}

void PasteWatch::textWritten(xcb_timestamp_t pastedAfter) {
    timeKnown_ = true;
    fetches_.textReplaced();
    pastedAfter_ = pastedAfter;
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
    if (request->selection != clipboard_ && !(selectionHeld_ && request->selection == primary_)) {
        return false;
    }
    // Server times wrap around: compare by their difference.
    const bool forThePaste = request->time == XCB_CURRENT_TIME ||
                             static_cast<std::int32_t>(request->time - pastedAfter_) >= 0;
    fetches_.requested(timeKnown_ && forThePaste &&
                       std::find(textTargets_.begin(), textTargets_.end(), request->target) !=
                           textTargets_.end());
    return false;  // Qt serves it.
}

}  // namespace platform::x11
