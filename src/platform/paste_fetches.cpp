/*
 * Keeps a count of fetches of the current text and settles the waits held in BoundedWaits.
 * requested restarts the quiet clock, and settle answers once kQuietMs pass without a request.
 * timedOut either answers at a waiter's bound or extends it once.
 */
#include "platform/paste_fetches.h"

#include <algorithm>

namespace platform {

PasteFetches::PasteFetches() {
    quiet_.setSingleShot(true);
    quiet_.setTimerType(Qt::PreciseTimer);
    // The slot is bound to context_, so the connection ends when context_ is destroyed.
    QObject::connect(&quiet_, &QTimer::timeout, &context_, [this] { settle(); });
}

void PasteFetches::textReplaced() {
    written_ = true;
    fetches_ = 0;
}

void PasteFetches::requested(bool fetchOfText) {
    sinceRequest_.start();
    if (fetchOfText) {
        fetches_ += 1;
    }
    if (fetches_ > 0 && !waits_.empty()) {
        quiet_.start(kQuietMs);
    }
}

void PasteFetches::waitUntilTaken(int fetches, int timeoutMs, std::function<void(bool)> done) {
    // A count of 0 or less is raised to 1, so such a wait still needs one fetch.
    const Waits::Id id = waits_.add(Waiter{std::max(fetches, 1), timeoutMs}, std::move(done));
    if (timeoutMs <= 0 || !written_) {
        // No time: not taken. Nothing ever written: nothing to wait for.
        waits_.answer(id, timeoutMs > 0);
        stopQuietWhenIdle();
        return;
    }
    // The fetch may have come before this call: settling counts from it.
    waits_.post([this] { settle(); });
    waits_.limit(id, timeoutMs,
                 [this, timeoutMs](Waits::Id reached) { timedOut(reached, timeoutMs); });
}

void PasteFetches::timedOut(Waits::Id id, int waitedMs) {
    const Waiter* waiter = waits_.find(id);
    if (!waiter) {
        return;
    }
    // Example: with timeoutMs 500 the bound is 2000; one fetch of two expected at 500 ms re-arms
    // the limit for 1500 ms, and the call at 2000 answers true.
    const int bound = waiter->timeoutMs * kUnfinishedPasteFactor;
    if (fetches_ > 0 && fetches_ < waiter->fetches && waitedMs < bound) {
        waits_.limit(id, bound - waitedMs,
                     [this, bound](Waits::Id reached) { timedOut(reached, bound); });
        return;
    }
    waits_.answer(id, fetches_ > 0);
    stopQuietWhenIdle();
}

void PasteFetches::settle() {
    if (fetches_ == 0 || waits_.empty()) {
        return;
    }
    // Example: with the last request 40 ms ago, the timer restarts for the remaining 110 ms.
    const qint64 left = kQuietMs - sinceRequest_.elapsed();
    if (left > 0) {
        quiet_.start(static_cast<int>(left));
        return;
    }
    waits_.answerWhere([this](const Waiter& waiter) { return fetches_ >= waiter.fetches; }, true);
    stopQuietWhenIdle();
}

void PasteFetches::stopQuietWhenIdle() {
    if (waits_.empty()) {
        quiet_.stop();
    }
}

}  // namespace platform
