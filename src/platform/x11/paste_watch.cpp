#include "platform/x11/paste_watch.h"

#include "platform/x11/event_pump.h"
#include "platform/x11/xcb_util.h"

#include <QCoreApplication>

#include <algorithm>

namespace platform::x11 {

PasteWatch::PasteWatch(xcb_connection_t* qtConnection)
    : clipboard_(internAtom(qtConnection, "CLIPBOARD")),
      primary_(XCB_ATOM_PRIMARY) {
    // The text formats a target may ask for. TARGETS (the list of formats)
    // and private formats are asked before the text and do not count.
    for (const char* name : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING",
                             "TEXT", "COMPOUND_TEXT"}) {
        textTargets_.push_back(internAtom(qtConnection, name));
    }
    quiet_.setSingleShot(true);
    quiet_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&quiet_, &QTimer::timeout, &context_, [this] { settle(); });
    QCoreApplication::instance()->installNativeEventFilter(this);
}

PasteWatch::~PasteWatch() {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        app->removeNativeEventFilter(this);
    }
}

void PasteWatch::textReplaced() {
    written_ = true;
    timeKnown_ = false;
    fetches_ = 0;
}

void PasteWatch::textWritten(xcb_timestamp_t pastedAfter) {
    written_ = true;
    timeKnown_ = true;
    fetches_ = 0;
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
    sinceRequest_.start();
    // Server times wrap around: compare by their difference.
    const bool forThePaste = request->time == XCB_CURRENT_TIME ||
                             static_cast<std::int32_t>(request->time - pastedAfter_) >= 0;
    if (timeKnown_ && forThePaste &&
        std::find(textTargets_.begin(), textTargets_.end(), request->target) !=
            textTargets_.end()) {
        fetches_ += 1;
    }
    if (fetches_ > 0 && !waiters_.empty()) {
        quiet_.start(kQuietMs);
    }
    return false;  // Qt serves it.
}

void PasteWatch::waitUntilTaken(int fetches, int timeoutMs, std::function<void(bool)> done) {
    const std::uint64_t id = nextWaiter_++;
    waiters_.emplace(id, Waiter{std::max(fetches, 1), timeoutMs, std::move(done)});
    if (timeoutMs <= 0) {
        answer(id, false);
        return;
    }
    if (!written_) {
        answer(id, true);  // nothing to wait for
        return;
    }
    // The fetch may have come before this call: settling counts from it.
    postTo(&context_, [this] { settle(); });
    QTimer::singleShot(timeoutMs, Qt::PreciseTimer, &context_,
                       [this, id, timeoutMs] { timedOut(id, timeoutMs); });
}

void PasteWatch::timedOut(std::uint64_t id, int waitedMs) {
    const auto found = waiters_.find(id);
    if (found == waiters_.end()) {
        return;
    }
    const Waiter& waiter = found->second;
    const int bound = waiter.timeoutMs * kUnfinishedPasteFactor;
    if (fetches_ > 0 && fetches_ < waiter.fetches && waitedMs < bound) {
        QTimer::singleShot(bound - waitedMs, Qt::PreciseTimer, &context_,
                           [this, id, bound] { timedOut(id, bound); });
        return;
    }
    answer(id, fetches_ > 0);
}

void PasteWatch::settle() {
    if (fetches_ == 0 || waiters_.empty()) {
        return;
    }
    const qint64 left = kQuietMs - sinceRequest_.elapsed();
    if (left > 0) {
        quiet_.start(static_cast<int>(left));
        return;
    }
    std::vector<std::uint64_t> settled;
    for (const auto& [id, waiter] : waiters_) {
        if (fetches_ >= waiter.fetches) {
            settled.push_back(id);
        }
    }
    for (const std::uint64_t id : settled) {
        answer(id, true);
    }
}

void PasteWatch::answer(std::uint64_t id, bool taken) {
    const auto found = waiters_.find(id);
    if (found == waiters_.end()) {
        return;
    }
    postTo(&context_, [done = std::move(found->second.done), taken] { done(taken); });
    waiters_.erase(found);
    if (waiters_.empty()) {
        quiet_.stop();
    }
}

}  // namespace platform::x11
