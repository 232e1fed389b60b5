#pragma once

#include "platform/bounded_waits.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>

namespace platform {

// Counts how often another client fetched the text we put on the clipboard,
// and answers the waits for those fetches to settle. Targets fetch lazily,
// from their own event loop: rewriting the clipboard before the fetch loses
// or doubles a pasted piece. Each back end tells it what it sees (an X11
// SelectionRequest, a Wayland data-control `send`); the counting and the
// timing rules are the same for both. Main thread only.
class PasteFetches {
public:
    // How long nobody may have asked for the clipboard before a fetched
    // paste counts as over: an editor's paste history may fetch just before
    // the paste's own, and a target asks for the list of formats several
    // times around its fetch. Streaming only gets fewer, larger pastes from a
    // longer wait. A target known to fetch twice for one Paste (Chromium:
    // about 7 ms and again 20 ms to seconds after the keystroke, the second being
    // the paste's own read) is waited for by count, not by a pause between
    // fetches. Chromium inserts the text later still, with no request: the
    // quiet after its second fetch does not mean the paste is in, so it gets
    // one paste per answer (StreamingPaste::activate).
    static constexpr int kQuietMs = 150;
    // A target that took the text but fewer times than expected is in the
    // middle of its paste: the wait grows to this many times its bound.
    // Chromium's second read, the paste itself, has come 3 s after its first
    // on a loaded machine; the next piece written before it would be lost.
    static constexpr int kUnfinishedPasteFactor = 4;

    PasteFetches();
    PasteFetches(const PasteFetches&) = delete;
    PasteFetches& operator=(const PasteFetches&) = delete;

    // New text is on its way to the clipboard: no fetch of it yet.
    void textReplaced();
    // Someone asked for the clipboard; `fetchOfText` when it took the text
    // last written, as text, for a paste.
    void requested(bool fetchOfText);
    int fetches() const { return fetches_; }

    // `done(true)` once the text was fetched as text `fetches` times (before
    // this call or after it) and no request for the clipboard came for
    // kQuietMs since the last one; `done(false)` when `timeoutMs` passed
    // without a fetch. When requests keep coming past `timeoutMs`, a fetched
    // text answers true there; when fewer fetches came, it answers true once
    // kUnfinishedPasteFactor times `timeoutMs` passed. Posted, never from
    // inside this call. No time at all (0 or less) answers false; otherwise
    // true at once when nothing was ever written.
    void waitUntilTaken(int fetches, int timeoutMs, std::function<void(bool taken)> done);

private:
    // Answers every waiter true once the requests have been quiet long enough.
    void settle();
    // Stops the quiet timer once nobody waits.
    void stopQuietWhenIdle();
    struct Waiter {
        int fetches;
        int timeoutMs;
    };
    using Waits = BoundedWaits<Waiter>;
    // The bound of waiter `id` is reached after `waitedMs`.
    void timedOut(Waits::Id id, int waitedMs);

    bool written_ = false;        // text was put there at least once
    int fetches_ = 0;             // of the text held now, as text
    QElapsedTimer sinceRequest_;  // the last request for the clipboard, of any kind
    QTimer quiet_;
    Waits waits_;
    QObject context_;  // declared last: gone first, with the timer's calls
};

}  // namespace platform
