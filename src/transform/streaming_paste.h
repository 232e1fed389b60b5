#pragma once

#include <functional>
#include <optional>
#include <string>
#include "platform/desktop_services.h"

class StepQueue;

// Whether a text has anything visible: white space, line breaks, control,
// format and zero-width characters alone do not count.
bool hasVisibleContent(const std::string& text);

// The streamed answer's pieces, gathered for a short while and pasted in
// batches. Pieces with nothing visible are held back until the first
// visible one, so an answer never starts with a paste of white space alone.
// A batch the target cannot take now (it does not hold the focus) stays
// gathered, in order, and goes with the next flush.
class StreamingPaste {
public:
    static constexpr int kDeltaFlushMs = 50;
    // Pastes one batch into the target: `done(true)` when it went in,
    // `done(false)` when it was not typed.
    using Paster =
        std::function<void(const std::string& batch, std::function<void(bool pasted)> done)>;

    StreamingPaste(platform::Clock& clock, StepQueue& steps, Paster paste);
    ~StreamingPaste();
    StreamingPaste(const StreamingPaste&) = delete;
    StreamingPaste& operator=(const StreamingPaste&) = delete;

    // A new request: nothing gathered, nothing pasted, not yet pasting.
    void reset();
    // Pasting may start: the target application is in front.
    void activate() { streamingPasteActive_ = true; }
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
    StepQueue& steps_;
    Paster paste_;
    bool streamingPasteActive_ = false;
    std::string pendingDeltaBuffer_;
    std::string leadingWhitespaceBuffer_;
    long streamedPasteCharCount_ = 0;
    std::optional<platform::Clock::TimerId> deltaFlushTimer_;
};
