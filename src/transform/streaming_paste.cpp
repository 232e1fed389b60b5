#include "transform/streaming_paste.h"
#include "app/app_delegate.h"
#include "core/log.h"
#include "transform/keystrokes.h"

#include <QPointer>
#include <QString>

namespace {

bool isZeroWidth(char32_t c) {
    return c == 0x200B || c == 0x200C || c == 0x200D || c == 0xFEFF;
}

// White space and line breaks, control and format characters, and code
// points that are unassigned or non-characters.
bool isInvisible(char32_t c) {
    if (c >= 0x0A && c <= 0x0D) {
        return true;
    }
    switch (QChar::category(c)) {
        case QChar::Separator_Space:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_NotAssigned:
        case QChar::Other_Surrogate:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool hasVisibleContent(const std::string& text) {
    const auto codePoints = QString::fromStdString(text).toUcs4();
    for (const char32_t c : codePoints) {
        // Zero-width characters go first; whatever else is left must not be
        // invisible for the text to count as visible.
        if (!isZeroWidth(c) && !isInvisible(c)) {
            return true;
        }
    }
    return false;
}

void AppDelegate::scheduleDeltaFlush() {
    if (deltaFlushTimer) {
        return;
    }
    QPointer<AppDelegate> self(this);
    deltaFlushTimer = desktop.startSingleShotTimer(kDeltaFlushMs, [self] {
        if (self) {
            self->runPipelineStep([self] {
                if (self) {
                    self->flushPendingDelta();
                }
            });
        }
    });
}

void AppDelegate::flushPendingDelta() {
    if (deltaFlushTimer) {
        desktop.cancelTimer(*deltaFlushTimer);
        deltaFlushTimer.reset();
    }
    if (!streamingPasteActive || pendingDeltaBuffer.empty()) {
        return;
    }
    std::string batch = std::move(pendingDeltaBuffer);
    pendingDeltaBuffer.clear();
    if (streamedPasteCharCount == 0) {
        if (!hasVisibleContent(batch)) {
            leadingWhitespaceBuffer += batch;
            return;
        }
        if (!leadingWhitespaceBuffer.empty()) {
            batch = std::move(leadingWhitespaceBuffer) + batch;
            leadingWhitespaceBuffer.clear();
        }
    }
    pasteText(batch);
    streamedPasteCharCount += characterCount(batch);
}

void AppDelegate::writePasteboard(const std::string& text) {
    clearPasteboard();
    desktop.setString(text);
}

void AppDelegate::clearPasteboard() {
    // The target fetches a paste lazily: rewriting the clipboard before it
    // did would paste the new text instead, or nothing.
    if (pasteAwaitingFetch) {
        desktop.waitUntilPasteTaken(kPasteFetchTimeoutMs);
        pasteAwaitingFetch = false;
    }
    desktop.clearContents();
}

void AppDelegate::pasteText(const std::string& text) {
    writePasteboard(text);
    log("Эмуляция вставки");
    desktop.postKey(platform::KeyCode::V, platform::KeyFlag::Command);
    pasteAwaitingFetch = true;
}
