#pragma once

#include "platform/desktop_services.h"

#include <cstdint>
#include <string>

// How long the pipeline waits for the target to fetch a pasted text before it
// writes the clipboard again.
inline constexpr int kPasteFetchTimeoutMs = 1000;

// Blocks until the clipboard's change count differs from `baseline` (true) or
// `timeoutMs` passed (false), logging the start and a timeout.
bool waitForPasteboardChange(platform::DesktopServices& desktop, std::int64_t baseline,
                             int timeoutMs);

// Makes the frontmost application copy its selection and waits for the
// clipboard to change. The baseline is read before the keystroke, so a copy
// that lands at once is not missed.
bool copySelection(platform::DesktopServices& desktop, int timeoutMs);

// The user-perceived characters of a UTF-8 text (grapheme clusters).
long characterCount(const std::string& text);

// A short one-line preview for the log: line feeds as spaces, at most 20
// characters, then "…".
std::string textPreview(const std::string& text);
