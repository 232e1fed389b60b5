/*
 * Paces the triggers offered to it: each offer's time goes into a short window, a burst above
 * kPerSecond is dropped, and a kept trigger waits in one slot until a queued deliver() emits it.
 */
#include "core/trigger_pace.h"

#include "core/log.h"

#include <chrono>
#include <string>

namespace {

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TriggerPace::TriggerPace(Clock now, QObject* parent)
    : QObject(parent), now_(now ? std::move(now) : Clock(steadySeconds)) {}

void TriggerPace::offer(const QString& trigger) {
    const double at = now_();
    offers_.push_back(at);
    // With kPerSecond + 1 times kept, the front is the offer kPerSecond before this one.
    if (offers_.size() > static_cast<std::size_t>(kPerSecond) + 1) {
        offers_.pop_front();
    }
    // With kPerSecond 5, offers at 0.0, 0.1 … 0.5 s put six times in the window; 0.5 − 0.0 < 1, so
    // the sixth is dropped.
    if (offers_.size() > static_cast<std::size_t>(kPerSecond) && at - offers_.front() < 1.0) {
        if (!dropping_) {
            dropping_ = true;
            logWarning("Команды: больше " + std::to_string(kPerSecond) +
                       " за секунду, лишние отброшены до паузы в секунду");
        }
        return;
    }
    dropping_ = false;
    // A deliver() already queued will emit the newer trigger, so at most one call is queued at a
    // time.
    const bool deliveryDue = waiting_.has_value();
    waiting_ = trigger;
    if (!deliveryDue) {
        QMetaObject::invokeMethod(this, &TriggerPace::deliver, Qt::QueuedConnection);
    }
}

void TriggerPace::deliver() {
    if (!waiting_) {
        return;
    }
    const QString trigger = std::move(*waiting_);
    waiting_.reset();
    emit triggerReady(trigger);
}
