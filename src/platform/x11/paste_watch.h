#pragma once

#include <QAbstractNativeEventFilter>

#include <xcb/xcb.h>

#include <vector>

class QEventLoop;
class QTimer;

namespace platform::x11 {

// Knows when another client fetched the text we put on the clipboard. Targets
// fetch lazily, from Qt's event loop: rewriting the clipboard before the
// fetch loses or doubles a pasted piece. Installed as a native event filter
// on Qt's connection, it sees the SelectionRequest before Qt serves it.
class PasteWatch final : public QAbstractNativeEventFilter {
public:
    explicit PasteWatch(xcb_connection_t* qtConnection);
    ~PasteWatch() override;
    PasteWatch(const PasteWatch&) = delete;
    PasteWatch& operator=(const PasteWatch&) = delete;

    // New text is on the clipboard: nobody has fetched it yet. `pastedAfter`
    // is a server time later than our taking of the clipboard and no later
    // than the Paste keystroke that follows. A fetch stamped earlier was
    // prompted by the change of owner itself (a clipboard manager, an
    // editor's paste history keeping a copy), not by the paste, and does not
    // count; a fetch stamped CurrentTime cannot be told apart and counts.
    void textWritten(xcb_timestamp_t pastedAfter) {
        taken_ = false;
        pastedAfter_ = pastedAfter;
    }
    // Runs Qt's event loop (so Qt keeps serving the selection) until the text
    // was fetched as text or `timeoutMs` passed. Timers and queued calls may
    // run meanwhile; user input waits.
    bool waitUntilTaken(int timeoutMs);

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    xcb_atom_t clipboard_;
    std::vector<xcb_atom_t> textTargets_;
    bool taken_ = true;  // nothing written yet: nothing to wait for
    xcb_timestamp_t pastedAfter_ = XCB_CURRENT_TIME;
    QEventLoop* waiting_ = nullptr;
    // Restarted by every request while the fetch settles (see waitUntilTaken).
    QTimer* settling_ = nullptr;
};

}  // namespace platform::x11
