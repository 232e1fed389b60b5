#pragma once

#include "platform/desktop_services.h"

#include <cstdint>
#include <functional>
#include <string>

// How long the pipeline waits for the target to fetch a pasted text before it
// writes the clipboard again.
inline constexpr int kPasteFetchTimeoutMs = 1000;

// Answers true once the clipboard's change count differs from `baseline`,
// false when `timeoutMs` passed; logs the start and a timeout.
void waitForPasteboardChange(platform::DesktopServices& desktop, std::int64_t baseline,
                             int timeoutMs, std::function<void(bool changed)> done);

// Makes the frontmost application copy its selection and waits for the
// clipboard to change. The baseline is read before the keystroke, so a copy
// that lands at once is not missed.
void copySelection(platform::DesktopServices& desktop, int timeoutMs,
                   std::function<void(bool changed)> done);

// Text in and out of the frontmost application through the clipboard. The
// target fetches a paste lazily, so the clipboard is never rewritten before
// the target has taken the last pasted text (or the wait for it ran out).
class Pasteboard {
public:
    explicit Pasteboard(platform::DesktopServices& desktop) : desktop_(desktop) {}

    // Empties the clipboard.
    void clearPasteboard(platform::Done done);
    // Empties the clipboard, then puts `text` there.
    void writePasteboard(const std::string& text, platform::Done done);
    // Writes `text` and posts Paste ("Эмуляция вставки").
    void pasteText(const std::string& text, platform::Done done);

private:
    platform::DesktopServices& desktop_;
    bool pasteAwaitingFetch_ = false;
};

// The user-perceived characters of a UTF-8 text (grapheme clusters).
long characterCount(const std::string& text);

// A short one-line preview for the log: line feeds as spaces, at most 20
// characters, then "…".
std::string textPreview(const std::string& text);
