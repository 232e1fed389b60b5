#pragma once

#include "providers/error_value.h"
#include "providers/event_lines.h"
#include "providers/http_transport.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QObject;

using DeltaCallback = std::function<void(const std::string&)>;
using CompletionCallback = std::function<void(const ChatResult&)>;

// Runs a piece of work on the main thread, later and in the order given.
using MainThreadPost = std::function<void(std::function<void()>)>;
// Posts to `context`'s thread with a queued call (the application object when
// null). Works from any thread.
MainThreadPost postToMainThread(QObject* context = nullptr);

// What the two stream delegates share: UTF-8 decoding of the chunks, the
// accumulated answer, the response status, and the delivery of deltas and
// the one completion to the main thread, each with its own copy of the text,
// in the order they were produced.
class EventStreamDelegate : public StreamDelegate {
public:
    void didReceiveResponse(long status) override { statusCode_ = status; }

    const std::string& fullResponse() const { return fullResponse_; }
    std::optional<long> statusCode() const { return statusCode_; }
    const std::string& buffer() const { return lines_.buffer(); }

protected:
    EventStreamDelegate(DeltaCallback onDelta, CompletionCallback onComplete, MainThreadPost post);

    // Appends `text` to the answer and hands it to onDelta.
    void deliver(std::string text);
    // The completion; only the first call of a stream delivers it.
    void complete(ChatResult result);
    // Whether the completion was delivered: the rest of the stream is ignored.
    bool completed() const { return completed_; }
    // The end marker: success with the answer so far. The transfer reads the
    // rest of the body (dropped) to its end, so its connection can serve the
    // next request.
    void finishAtEndMarker();
    // The outcome when the transfer ended without a transport error.
    ChatResult resultAtEnd(const std::string& errorBody) const;
    // The chunk as text; a character cut at its end waits for the next chunk.
    std::string_view decode(const char* data, std::size_t size) { return utf8_.decode(data, size); }

    EventLineSplitter lines_;
    std::string fullResponse_;

private:
    struct Callbacks {
        DeltaCallback onDelta;
        CompletionCallback onComplete;
    };
    std::shared_ptr<const Callbacks> callbacks_;
    std::optional<long> statusCode_;
    bool completed_ = false;
    MainThreadPost post_;
    Utf8ChunkDecoder utf8_;
};

// The delegate of one streamed OpenAI chat completion.
class ChatCompletionStreamDelegate : public EventStreamDelegate {
public:
    ChatCompletionStreamDelegate(DeltaCallback onDelta, CompletionCallback onComplete,
                                 MainThreadPost post = postToMainThread());

    void didReceiveData(const char* data, std::size_t size) override;
    void didComplete(const std::optional<ErrorValue>& error) override;
    void didFinishCollectingMetrics(const TransferMetrics& metrics) override;

    // "DNS 3мс, TCP 1мс, …" for the intervals whose timestamps are known; empty when none is.
    static std::string metricsItems(const TransferMetrics& metrics);
};

// The delegate of one streamed request to the hosted service: plain text
// chunks or event lines, every step logged.
class QuilloStreamDelegate : public EventStreamDelegate {
public:
    QuilloStreamDelegate(DeltaCallback onDelta, CompletionCallback onComplete, std::string url,
                         MainThreadPost post = postToMainThread());

    void didReceiveResponse(long status) override;
    void didReceiveData(const char* data, std::size_t size) override;
    void didComplete(const std::optional<ErrorValue>& error) override;

    const std::string& url() const { return url_; }

private:
    void deliverAnswerText(std::string text);

    std::string url_;
    bool didLogResponseStart_ = false;
    // Once a chunk carried event lines, the rest of the stream is read as event lines.
    bool eventMode_ = false;
    // The body of an error status, kept out of the answer.
    std::string errorBody_;
};

// The answer text of one hosted-service event payload.
std::string parseQuilloDelta(std::string_view payload);
