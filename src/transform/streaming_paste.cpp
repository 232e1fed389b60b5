/*
 * Gathers streamed pieces into batches and pastes them through the Paster, one StepQueue step per
 * flush. receive appends to pendingDeltaBuffer_ and arms a single 50 ms timer, and its expiry
 * queues the flush behind the other steps. Until something has been pasted, batches without
 * visible content wait in leadingWhitespaceBuffer_ and go in front of the first visible batch. A
 * batch the Paster rejects returns to the front of the pending text, and its count is taken back.
 */
#include "transform/streaming_paste.h"
#include "transform/step_queue.h"
#include "transform/text_measures.h"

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
    // Decoding to UCS-4 makes a surrogate pair one code point, so an emoji counts as visible.
    const auto codePoints = QString::fromStdString(text).toUcs4();
    for (const char32_t c : codePoints) {
        // Zero-width characters go first; whatever else is left must not be
        // invisible for the text to count as visible.
        if (!isZeroWidth(c) && !isInvisible(c)) {
            return true;
        }
    }
    // Empty text, or text of invisible characters only, has nothing visible.
    return false;
}

StreamingPaste::StreamingPaste(platform::Clock& clock, StepQueue& steps, Paster paste)
    : clock_(clock), steps_(steps), paste_(std::move(paste)) {}

StreamingPaste::~StreamingPaste() {
    // No timer callback holding `this` fires after destruction.
    cancelFlushTimer();
}

void StreamingPaste::reset() {
    cancelFlushTimer();
    // Unlike stop, reset also drops the gathered text and the count.
    streamingPasteActive_ = false;
    pendingDeltaBuffer_.clear();
    leadingWhitespaceBuffer_.clear();
    streamedPasteCharCount_ = 0;
}

void StreamingPaste::stop() {
    cancelFlushTimer();
    streamingPasteActive_ = false;
}

void StreamingPaste::receive(const std::string& piece) {
    pendingDeltaBuffer_ += piece;
    scheduleDeltaFlush();
}

void StreamingPaste::scheduleDeltaFlush() {
    // One timer at a time: pieces that arrive within its 50 ms all join one batch.
    if (deltaFlushTimer_) {
        return;
    }
    deltaFlushTimer_ = clock_.startSingleShotTimer(kDeltaFlushMs, [this] {
        // Cleared first, so a piece received while the flush step waits arms a new timer.
        deltaFlushTimer_.reset();
        steps_.run([this](platform::Done finished) { flushPendingDelta(std::move(finished)); });
    });
}

void StreamingPaste::cancelFlushTimer() {
    if (deltaFlushTimer_) {
        clock_.cancelTimer(*deltaFlushTimer_);
        deltaFlushTimer_.reset();
    }
}

void StreamingPaste::flushPendingDelta(platform::Done done) {
    cancelFlushTimer();
    // Inactive or empty: the text stays gathered, but `done` is still called, since the step must
    // end.
    if (!streamingPasteActive_ || pendingDeltaBuffer_.empty()) {
        done();
        return;
    }
    std::string batch = std::move(pendingDeltaBuffer_);
    // A moved-from string has an unspecified value; clear makes it empty.
    pendingDeltaBuffer_.clear();
    // Only before anything has been pasted is a batch with nothing visible held back.
    if (streamedPasteCharCount_ == 0) {
        if (!hasVisibleContent(batch)) {
            leadingWhitespaceBuffer_ += batch;
            done();
            return;
        }
        if (!leadingWhitespaceBuffer_.empty()) {
            batch = std::move(leadingWhitespaceBuffer_) + batch;
            leadingWhitespaceBuffer_.clear();
        }
    }
    const long characters = characterCount(batch);
    // Counted before the paste and taken back if it fails.
    streamedPasteCharCount_ += characters;
    paste_(batch, [this, batch, characters, done = std::move(done)](bool pasted) {
        if (!pasted) {
            // Not typed: the batch waits in front of what came since.
            streamedPasteCharCount_ -= characters;
            // Insert at 0 puts the batch before the pieces that arrived during the paste.
            pendingDeltaBuffer_.insert(0, batch);
        }
        done();
    });
}
