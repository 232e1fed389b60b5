#pragma once

#include "platform/desktop_services.h"
#include "platform/target_keys.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace platform {

// Text in and out of another application's window through the desktop:
// taking its selection (read as it is where the desktop keeps it, else the
// window's Copy stroke and a wait for the clipboard to change) and putting
// text into it (the clipboard written, then its Paste stroke).
//
// The window fetches a paste lazily, and may read it more than once: the
// clipboard is never rewritten before it has taken the last pasted text and
// its reads have settled. A paste not taken within kPasteFetchTimeoutMs is
// lost: nothing more is pasted until `reset`, and the clipboard is emptied,
// so a keystroke the window handles late pastes nothing rather than another
// text. A paste not taken because the focus left the window just after the
// key is not lost: nothing of it went in, and its text goes in front of the
// next paste.
//
// Every stroke is typed only when the caller's `stillMeant()` holds just
// before the key goes down: the caller decides whether the window is still
// the one meant (it holds the focus, no newer transform took over).
class TextTransfer {
public:
    // How long a window may take to fetch a pasted text. One that fetched
    // nothing by then is taken not to paste at all (hung, or it ignores the
    // keystroke): pasting stops for the rest of the answer.
    static constexpr int kPasteFetchTimeoutMs = 4000;

    TextTransfer(Clipboard& clipboard, Keyboard& keyboard);
    TextTransfer(const TextTransfer&) = delete;
    TextTransfer& operator=(const TextTransfer&) = delete;

    // How the window of class `windowClass` copies and pastes (see
    // targetKeysFor); where the desktop reads every window's selection as
    // it is, no Copy stroke at all.
    TargetKeys keysFor(const std::string& windowClass,
                       const std::optional<nlohmann::json>& userList) const;

    // --- taking the selection
    enum class CopyOutcome {
        Read,       // read as it is, with no stroke
        Changed,    // the Copy stroke changed the clipboard
        Unchanged,  // it did not within the limit
        NotTyped,   // `stillMeant()` did not hold: no key
    };
    struct Selection {
        CopyOutcome outcome = CopyOutcome::NotTyped;
        // Read: the selection; Changed: the clipboard's text. Nothing when
        // there is no text there.
        std::optional<std::string> text;
        // The clipboard's change count once the copy changed it.
        std::int64_t changeCount = 0;
    };
    // The selection of the window in front, by `keys`: with no Copy stroke,
    // the selection read as it is; otherwise the Copy stroke and the wait of
    // at most `timeoutMs` for the clipboard to change (the baseline read
    // before the stroke, so a copy that lands at once is not missed), then
    // the clipboard's text. Call it once the last paste was taken
    // (waitForLastPaste): a copy before would make the window paste the
    // copied text.
    void takeSelection(const TargetKeys& keys, int timeoutMs, std::function<bool()> stillMeant,
                       std::function<void(Selection)> done);
    // `done(true)` once the clipboard's change count differs from
    // `baseline`, `done(false)` after `timeoutMs`; logs the start and a
    // timeout.
    void waitForChange(std::int64_t baseline, int timeoutMs, std::function<void(bool)> done);
    std::int64_t changeCount() { return clipboard_.changeCount(); }
    void readClipboard(std::function<void(std::optional<std::string>)> done) {
        clipboard_.readString(std::move(done));
    }

    // --- putting text in
    // A new transform: every paste may go in again.
    void reset();
    // The focus was seen away from the window: a paste still waiting to be
    // taken may have been typed as the focus left.
    void targetLeft() { targetLeftSincePaste_ = pasteAwaitingFetch_; }
    // Empties the clipboard (once the last paste was taken).
    void clearClipboard(Done done);
    // Empties the clipboard, then puts `text` there.
    void writeClipboard(const std::string& text, Done done);
    // Writes `text` and types the window's Paste ("Эмуляция вставки"), when
    // `stillMeant()` holds just before the key goes down: `done(true)`.
    // `done(false)`, with no key typed, when it does not or a paste was lost.
    // A text left untaken as the focus left goes in first.
    void pasteText(const std::string& text, const TargetKeys& keys,
                   std::function<bool()> stillMeant, std::function<void(bool typed)> done);
    // Waits for the last paste to be taken: false when it was lost. When it
    // was left untaken as the focus left, true, and `hasUntaken()`.
    void waitForLastPaste(std::function<void(bool taken)> done);
    bool pasteLost() const { return pasteLost_; }
    // A text pasted as the focus left, nothing of which went in; the next
    // pasteText types it again.
    bool hasUntaken() const { return !untaken_.empty(); }

private:
    void copyWith(TargetKeys::Stroke copy, int timeoutMs, std::function<bool()> stillMeant,
                  std::function<void(Selection)> done);
    void typePaste(const std::string& whole, const TargetKeys& keys,
                   std::function<bool()> stillMeant, std::function<void(bool typed)> done);
    // The last paste's wait is over: lost, untaken or taken.
    void settleLastPaste(bool taken);

    Clipboard& clipboard_;
    Keyboard& keyboard_;
    bool pasteAwaitingFetch_ = false;
    int fetchesPerPaste_ = 1;  // of the window pasted into last
    bool pasteLost_ = false;
    std::string lastPasted_;
    std::function<bool()> lastStillMeant_;
    bool targetLeftSincePaste_ = false;
    std::string untaken_;
};

}  // namespace platform
