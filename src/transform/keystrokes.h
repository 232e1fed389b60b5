#pragma once

#include "platform/desktop_services.h"
#include "transform/target_keys.h"

#include <cstdint>
#include <functional>
#include <string>

// How long a target may take to fetch a pasted text. One that fetched
// nothing by then is taken not to paste at all (hung, or it ignores the
// keystroke): pasting stops for the rest of the answer.
inline constexpr int kPasteFetchTimeoutMs = 4000;

// Answers true once the clipboard's change count differs from `baseline`,
// false when `timeoutMs` passed; logs the start and a timeout.
void waitForPasteboardChange(platform::DesktopServices& desktop, std::int64_t baseline,
                             int timeoutMs, std::function<void(bool changed)> done);

// Makes the frontmost application copy its selection with `copy` and waits
// for the clipboard to change. The baseline is read before the keystroke, so
// a copy that lands at once is not missed.
void copySelection(platform::DesktopServices& desktop, TargetKeys::Stroke copy, int timeoutMs,
                   std::function<void(bool changed)> done);

enum class CopyOutcome { Changed, Unchanged, NotTyped };
// The same, when `stillMeant()` holds just before the key goes down;
// `NotTyped`, with no key, when it does not.
void copySelection(platform::DesktopServices& desktop, TargetKeys::Stroke copy, int timeoutMs,
                   std::function<bool()> stillMeant, std::function<void(CopyOutcome)> done);

// Text in and out of the frontmost application through the clipboard. The
// target fetches a paste lazily, and may read it more than once: the
// clipboard is never rewritten before the target has taken the last pasted
// text and its reads have settled. A paste not taken within
// kPasteFetchTimeoutMs is lost: nothing more is pasted until `reset`, and
// the clipboard is emptied, so a keystroke the target handles late pastes
// nothing rather than another text. A paste not taken because the focus
// left the target just after the key is not lost: nothing of it went in,
// and its text goes in front of the next paste.
class Pasteboard {
public:
    explicit Pasteboard(platform::DesktopServices& desktop) : desktop_(desktop) {}

    // A new transform: every paste may go in again.
    void reset() {
        pasteLost_ = false;
        lastPasted_.clear();
        lastStillMeant_ = nullptr;
        targetLeftSincePaste_ = false;
        untaken_.clear();
    }
    // The focus was seen away from the target: a paste still waiting to be
    // taken may have been typed as the focus left.
    void targetLeft() { targetLeftSincePaste_ = pasteAwaitingFetch_; }
    // Empties the clipboard (once the last paste was taken).
    void clearPasteboard(platform::Done done);
    // Empties the clipboard, then puts `text` there.
    void writePasteboard(const std::string& text, platform::Done done);
    // Writes `text` and posts the target's Paste ("Эмуляция вставки"), when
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
    platform::DesktopServices& desktop_;
    bool pasteAwaitingFetch_ = false;
    int fetchesPerPaste_ = 1;  // of the target pasted into last
    bool pasteLost_ = false;
    std::string lastPasted_;
    std::function<bool()> lastStillMeant_;
    bool targetLeftSincePaste_ = false;
    std::string untaken_;
};

// The user-perceived characters of a UTF-8 text (grapheme clusters).
long characterCount(const std::string& text);

// A short one-line preview for the log: line feeds as spaces, at most 20
// characters, then "…".
std::string textPreview(const std::string& text);
