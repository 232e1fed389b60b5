#pragma once

#include "platform/callbacks.h"

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

// Waits that end when what they wait for happens, or when their time is up:
// the clipboard's change count leaving a baseline, a paste's fetches
// settling. What is shared by every back end: the waiters, each with its
// own `Data`, their time limits, and answers that run at most once.
namespace platform {

// How an answer reaches its waiter: posted to the event loop (never from
// inside the call that gave it), or right away, from a timer or an event
// that is itself already in the event loop.
enum class Delivery { Posted, Immediate };

template <typename Data>
class BoundedWaits {
public:
    using Id = std::uint64_t;

    BoundedWaits() = default;
    BoundedWaits(const BoundedWaits&) = delete;
    BoundedWaits& operator=(const BoundedWaits&) = delete;

    Id add(Data data, std::function<void(bool)> done) {
        const Id id = next_++;
        waiters_.emplace(id, Waiter{std::move(data), std::move(done)});
        return id;
    }
    bool empty() const { return waiters_.empty(); }
    // The waiter's data; null once it is answered.
    const Data* find(Id id) const {
        const auto found = waiters_.find(id);
        return found == waiters_.end() ? nullptr : &found->second.data;
    }
    // Runs `reached(id)` after `ms` unless the waiter was answered by then.
    void limit(Id id, int ms, std::function<void(Id)> reached) {
        QTimer::singleShot(ms, Qt::PreciseTimer, &context_,
                           [this, id, reached = std::move(reached)] {
                               if (waiters_.contains(id)) {
                                   reached(id);
                               }
                           });
    }
    // Ends the wait with `value`; nothing when it has already ended.
    void answer(Id id, bool value, Delivery delivery = Delivery::Posted) {
        const auto found = waiters_.find(id);
        if (found == waiters_.end()) {
            return;
        }
        std::function<void(bool)> done = std::move(found->second.done);
        waiters_.erase(found);
        if (delivery == Delivery::Immediate) {
            done(value);
        } else {
            postTo(&context_, [done = std::move(done), value] { done(value); });
        }
    }
    // Ends with `value`, posted, every wait whose data `ends` holds for.
    template <typename Ends>
    void answerWhere(Ends&& ends, bool value) {
        std::vector<Id> ended;
        for (const auto& [id, waiter] : waiters_) {
            if (ends(waiter.data)) {
                ended.push_back(id);
            }
        }
        for (const Id id : ended) {
            answer(id, value);
        }
    }
    // Runs `fn` later from the event loop, while these waits exist.
    template <typename Fn>
    void post(Fn&& fn) {
        postTo(&context_, std::forward<Fn>(fn));
    }

private:
    struct Waiter {
        Data data;
        std::function<void(bool)> done;
    };
    std::map<Id, Waiter> waiters_;
    Id next_ = 1;
    QObject context_;  // declared last: gone first, with the answers not yet run
};

// Waits for a change count to leave a baseline, each with a time limit. A
// move of the count answers true, posted. The back ends differ on two
// points, each kept as its callers know it:
// - No time at all (0 or less): X11 answers false even when the count has
//   already moved (asked for no wait, it gives none); Wayland answers
//   whether it has moved. Both posted.
// - At the limit the count is read once more (X11 reads the server then: a
//   change not yet reported still counts), then false is answered: X11
//   posts it, Wayland answers from the timer itself.
class ChangeWaits {
public:
    struct Rules {
        bool noTimeSeesMove = false;
        Delivery atLimit = Delivery::Posted;
    };
    // `count` reads the count now; it may call `moved` on the way.
    ChangeWaits(Rules rules, std::function<std::int64_t()> count);

    void wait(std::int64_t baseline, int timeoutMs, std::function<void(bool changed)> done);
    // The count is `count` now: the waits whose baseline it left end true.
    void moved(std::int64_t count);

private:
    Rules rules_;
    std::function<std::int64_t()> count_;
    BoundedWaits<std::int64_t> waits_;  // the baselines
};

}  // namespace platform
