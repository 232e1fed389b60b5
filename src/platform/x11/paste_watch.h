#pragma once

#include <QAbstractNativeEventFilter>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace platform::x11 {

// Knows when another client has fetched the text we put on the clipboard.
// Targets fetch lazily, from Qt's event loop: rewriting the clipboard before
// the fetch loses or doubles a pasted piece. Installed as a native event
// filter on Qt's connection, it sees each SelectionRequest before Qt serves it.
class PasteWatch final : public QAbstractNativeEventFilter {
public:
    // How long nobody may have asked for the clipboard before a fetched
    // paste counts as over: an editor's paste history may fetch just before
    // the paste's own, and a target asks for the list of formats several
    // times around its fetch. Streaming only gets fewer, larger pastes from a
    // longer wait. A target known to fetch twice for one Paste (Chromium:
    // about 7 ms and again 20 ms to seconds after the keystroke, the second being
    // the paste) is waited for by count, not by a pause between fetches.
    static constexpr int kQuietMs = 150;
    // A target that took the text but fewer times than expected is in the
    // middle of its paste: the wait grows to this many times its bound.
    // Chromium's second read, the paste itself, has come 3 s after its first
    // on a loaded machine; the next piece written before it would be lost.
    static constexpr int kUnfinishedPasteFactor = 4;

    explicit PasteWatch(xcb_connection_t* qtConnection);
    ~PasteWatch() override;
    PasteWatch(const PasteWatch&) = delete;
    PasteWatch& operator=(const PasteWatch&) = delete;

    // New text is going onto the clipboard: no fetch counts until textWritten.
    void textReplaced();
    // The new text is there. `pastedAfter` is a server time later than our
    // taking of the clipboard and no later than the Paste keystroke that
    // follows. A fetch stamped earlier was prompted by the change of owner
    // itself (a clipboard manager, an editor's paste history keeping a copy),
    // not by the paste, and does not count; a fetch stamped CurrentTime
    // cannot be told apart and counts.
    void textWritten(xcb_timestamp_t pastedAfter);
    // The text goes onto the selection (PRIMARY) too, for a target that
    // pastes the selection: its fetches count as well, until released.
    void selectionHeld(bool held) { selectionHeld_ = held; }

    // `done(true)` once the text was fetched as text `fetches` times (before
    // this call or after it) and no request for the clipboard came for
    // kQuietMs since the last one; `done(false)` when `timeoutMs` passed
    // without a fetch. When requests keep coming past `timeoutMs`, a fetched
    // text answers true there; when fewer fetches came, it answers true once
    // kUnfinishedPasteFactor times `timeoutMs` passed. Posted, never from
    // inside this call. No time at all (0 or less) answers false; otherwise
    // true at once when nothing was ever written.
    void waitUntilTaken(int fetches, int timeoutMs, std::function<void(bool taken)> done);

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    // Answers every waiter true once the requests have been quiet long enough.
    void settle();
    void answer(std::uint64_t id, bool taken);
    // The bound of waiter `id` is reached after `waitedMs`.
    void timedOut(std::uint64_t id, int waitedMs);

    xcb_atom_t clipboard_;
    xcb_atom_t primary_;
    bool selectionHeld_ = false;
    std::vector<xcb_atom_t> textTargets_;
    bool written_ = false;    // setString put text there at least once
    bool timeKnown_ = false;  // pastedAfter_ belongs to the text held now
    int fetches_ = 0;  // of the text held now, as text
    xcb_timestamp_t pastedAfter_ = XCB_CURRENT_TIME;
    QElapsedTimer sinceRequest_;  // the last request for the clipboard, of any kind
    QTimer quiet_;
    struct Waiter {
        int fetches;
        int timeoutMs;
        std::function<void(bool)> done;
    };
    std::map<std::uint64_t, Waiter> waiters_;
    std::uint64_t nextWaiter_ = 1;
    QObject context_;  // declared last: gone first, with the answers not yet run
};

}  // namespace platform::x11
