#pragma once

#include "platform/paste_fetches.h"

#include <QAbstractNativeEventFilter>

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace platform::x11 {

// Knows when another client has fetched the text we put on the clipboard.
// Targets fetch lazily, from Qt's event loop: rewriting the clipboard before
// the fetch loses or doubles a pasted piece. Installed as a native event
// filter on Qt's connection, it sees each SelectionRequest before Qt serves it.
class PasteWatch final : public QAbstractNativeEventFilter {
public:
    // The timing rules, shared with the other back ends.
    static constexpr int kQuietMs = PasteFetches::kQuietMs;
    static constexpr int kUnfinishedPasteFactor = PasteFetches::kUnfinishedPasteFactor;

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

    // See PasteFetches::waitUntilTaken.
    void waitUntilTaken(int fetches, int timeoutMs, std::function<void(bool taken)> done) {
        fetches_.waitUntilTaken(fetches, timeoutMs, std::move(done));
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    xcb_atom_t clipboard_;
    xcb_atom_t primary_;
    bool selectionHeld_ = false;
    std::vector<xcb_atom_t> textTargets_;
    bool timeKnown_ = false;  // pastedAfter_ belongs to the text held now
    xcb_timestamp_t pastedAfter_ = XCB_CURRENT_TIME;
    PasteFetches fetches_;
};

}  // namespace platform::x11
