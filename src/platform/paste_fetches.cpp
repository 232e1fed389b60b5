#include "platform/paste_fetches.h"

#include "platform/callbacks.h"

#include <algorithm>
#include <vector>

namespace platform {

PasteFetches::PasteFetches() {
    quiet_.setSingleShot(true);
    quiet_.setTimerType(Qt::PreciseTimer);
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
    if (fetches_ > 0 && !waiters_.empty()) {
        quiet_.start(kQuietMs);
    }
}

void PasteFetches::waitUntilTaken(int fetches, int timeoutMs, std::function<void(bool)> done) {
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

void PasteFetches::timedOut(std::uint64_t id, int waitedMs) {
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

void PasteFetches::settle() {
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

void PasteFetches::answer(std::uint64_t id, bool taken) {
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

}  // namespace platform
