#pragma once

#include "platform/desktop_services.h"
#include "transform/target_keys.h"

#include <optional>
#include <string>

class Pasteboard;
class StepQueue;

// Whether a text has anything visible: white space, line breaks, control,
// format and zero-width characters alone do not count.
bool hasVisibleContent(const std::string& text);

// The streamed answer's pieces, gathered for a short while and pasted in
// batches. Pieces with nothing visible are held back until the first
// visible one, so an answer never starts with a paste of white space alone.
class StreamingPaste {
public:
    static constexpr int kDeltaFlushMs = 50;

    StreamingPaste(platform::Clock& clock, Pasteboard& pasteboard, StepQueue& steps);
    ~StreamingPaste();
    StreamingPaste(const StreamingPaste&) = delete;
    StreamingPaste& operator=(const StreamingPaste&) = delete;

    // A new request: nothing gathered, nothing pasted, not yet pasting.
    void reset();
    // Pasting may start: the target application is in front, and pastes
    // with `keys`. Not into a target that fetches a paste twice (the
    // Chromium browsers): it inserts the text only after its last request
    // for the clipboard, when its renderer gets to it, and inserts nothing
    // when the clipboard changed hands meanwhile; no request marks that
    // end, and it has come 160 ms after the last one on a busy machine. It
    // gets the whole answer in one paste, after which the clipboard keeps
    // that text: nothing rewrites it under a paste not yet inserted.
    void activate(const TargetKeys& keys) {
        keys_ = keys;
        streamingPasteActive_ = keys.fetchesPerPaste == 1;
    }
    // The answer is complete: no more batches; what was pasted is kept.
    void stop();
    // The answer went in whole, in one paste of `characters`.
    void recordWholePaste(long characters) { streamedPasteCharCount_ = characters; }
    // Gathers a piece and makes sure a flush is on its way.
    void receive(const std::string& piece);
    // A flush within kDeltaFlushMs, unless one is scheduled already.
    void scheduleDeltaFlush();
    // Pastes what was gathered (cancelling a scheduled flush), then `done`.
    void flushPendingDelta(platform::Done done);

    bool active() const { return streamingPasteActive_; }
    long streamedPasteCharCount() const { return streamedPasteCharCount_; }
    const std::string& pendingDeltaBuffer() const { return pendingDeltaBuffer_; }
    const std::string& leadingWhitespaceBuffer() const { return leadingWhitespaceBuffer_; }
    bool flushScheduled() const { return deltaFlushTimer_.has_value(); }

private:
    void cancelFlushTimer();

    platform::Clock& clock_;
    Pasteboard& pasteboard_;
    StepQueue& steps_;
    bool streamingPasteActive_ = false;
    TargetKeys keys_ = TargetKeys::standard();
    std::string pendingDeltaBuffer_;
    std::string leadingWhitespaceBuffer_;
    long streamedPasteCharCount_ = 0;
    std::optional<platform::Clock::TimerId> deltaFlushTimer_;
};
