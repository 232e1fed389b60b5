/*
 * Tracks the window a transform's answer should go to and answers whether keys typed now would
 * reach it. whenReady checks the focus on the clock every kFocusPollMs until the window holds it,
 * is gone, or the limit passes. It keeps one pending callback in done_ and one timer in poll_.
 * set, a new whenReady and the destructor all cancel first, so at most one wait is live at a time.
 */
#include "transform/paste_target.h"

#include <QApplication>

PasteTarget::PasteTarget(platform::Applications& applications, platform::Clock& clock)
    : applications_(applications), clock_(clock) {}

PasteTarget::~PasteTarget() {
    // Stopping the timer means look never runs on a destroyed object. A pending callback still
    // gets Cancelled later, and that call captures only the callback.
    cancel();
}

void PasteTarget::set(std::optional<platform::RunningApp> window) {
    cancel();
    window_ = std::move(window);
}

platform::FocusState PasteTarget::focus() {
    const platform::FocusState state =
        window_ ? applications_.focusOf(*window_) : platform::FocusState::Unknown;
    // A popup menu of ours (the tray's, the action menu) grabs the keyboard
    // while it is open: a Paste typed now would go to it.
    if (state != platform::FocusState::Gone && QApplication::activePopupWidget() != nullptr) {
        return platform::FocusState::Elsewhere;
    }
    return state;
}

bool PasteTarget::ready() {
    const platform::FocusState state = focus();
    // Unknown counts as ready: when nobody can tell, keys go wherever the focus is.
    return state == platform::FocusState::Holds || state == platform::FocusState::Unknown;
}

void PasteTarget::whenReady(int limitMs, std::function<void(Wait)> done) {
    cancel();
    done_ = std::move(done);
    // The zero delay means even a window that is already ready is answered from the event loop,
    // never inside whenReady.
    poll_ = clock_.startSingleShotTimer(0, [this, limitMs] { look(0, limitMs); });
}

void PasteTarget::cancel() {
    if (poll_) {
        clock_.cancelTimer(*poll_);
        poll_.reset();
    }
    if (done_) {
        // Answered from the event loop, never inside the call that ends it.
        clock_.startSingleShotTimer(0, [done = std::move(done_)] { done(Wait::Cancelled); });
        done_ = nullptr;
    }
}

void PasteTarget::look(std::int64_t waitedMs, int limitMs) {
    // The timer that called this has fired, so its id is dropped first, and waiting() is false
    // while done runs.
    poll_.reset();
    const platform::FocusState state = focus();
    std::optional<Wait> outcome;
    if (state == platform::FocusState::Holds || state == platform::FocusState::Unknown) {
        outcome = Wait::Ready;
    } else if (state == platform::FocusState::Gone) {
        outcome = Wait::Gone;
    } else if (limitMs >= 0 && waitedMs >= limitMs) {
        outcome = Wait::TimedOut;
    }
    if (outcome) {
        // done_ is cleared before the call, so done may start a new whenReady.
        std::function<void(Wait)> done = std::move(done_);
        done_ = nullptr;
        done(*outcome);
        return;
    }
    poll_ = clock_.startSingleShotTimer(
        kFocusPollMs, [this, waitedMs, limitMs] { look(waitedMs + kFocusPollMs, limitMs); });
}
