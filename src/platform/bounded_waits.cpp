/*
 * Implements ChangeWaits on top of BoundedWaits: each wait keeps its baseline, a count move
 * answers the waits it concerns, and each back end's Rules decide how the no-time and time-limit
 * cases are answered.
 */
#include "platform/bounded_waits.h"

namespace platform {

ChangeWaits::ChangeWaits(Rules rules, std::function<std::int64_t()> count)
    : rules_(rules), count_(std::move(count)) {}

void ChangeWaits::wait(std::int64_t baseline, int timeoutMs, std::function<void(bool)> done) {
    const BoundedWaits<std::int64_t>::Id id = waits_.add(baseline, std::move(done));
    // The checks run in this order. With noTimeSeesMove false, a timeout of 0 answers false even
    // when the count has already moved. With it true, the count is read first.
    if (timeoutMs <= 0 && !rules_.noTimeSeesMove) {
        waits_.answer(id, false);
        return;
    }
    if (count_() != baseline) {
        waits_.answer(id, true);
        return;
    }
    if (timeoutMs <= 0) {
        waits_.answer(id, false);
        return;
    }
    waits_.limit(id, timeoutMs, [this](BoundedWaits<std::int64_t>::Id reached) {
        // Read for its side effect: count_ may call moved(), which answers this wait true. The
        // false that follows is then a no-op.
        count_();
        waits_.answer(reached, false, rules_.atLimit);
    });
}

void ChangeWaits::moved(std::int64_t count) {
    waits_.answerWhere([count](std::int64_t baseline) { return baseline != count; }, true);
}

}  // namespace platform
