#pragma once

#include "providers/error_value.h"
#include "providers/event_lines.h"
#include "providers/http_transport.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
//
// Bounds: an answer, an event line and an error body each past
// kMaxResponseBytes end the request with url_error::dataLengthExceedsMaximum.
class EventStreamDelegate : public StreamDelegate {
public:
    void didCreateTask(std::shared_ptr<HttpTask> task) override { task_ = std::move(task); }
    void didReceiveContentType(const std::string& contentType) override {
        contentType_ = contentType;
    }
    void didReceiveResponse(long status) override { statusCode_ = status; }

    // A text sent with the request (the key, the token) that an error text
    // must never show.
    void addSecret(std::string secret) { secrets_.push_back(std::move(secret)); }

    const std::string& fullResponse() const { return fullResponse_; }
    std::optional<long> statusCode() const { return statusCode_; }
    const std::string& buffer() const { return lines_.buffer(); }

    static constexpr std::size_t kMaxResponseBytes = HttpTransport::kMaxResponseBytes;

protected:
    EventStreamDelegate(DeltaCallback onDelta, CompletionCallback onComplete, MainThreadPost post);

    // Appends `text` to the answer and hands it to onDelta; an answer grown
    // past the bound ends the request instead.
    void deliver(std::string text);
    // Whether the status is not a success: the body is then the error, not an answer.
    bool errorStatus() const {
        return statusCode_ && *statusCode_ > 0 && !isSuccessStatus(*statusCode_);
    }
    // Keeps the start of an error body, enough for its message.
    void collectErrorBody(std::string_view text);
    // Ends the request when the carried event line grew past the bound.
    void checkLineBound();
    // Ends the request with the "too large" error and stops the transfer.
    void failTooLarge(const std::string& what);
    // The completion; only the first call of a stream delivers it.
    void complete(ChatResult result);
    // Whether the completion was delivered: the rest of the stream is ignored.
    bool completed() const { return completed_; }
    // The end marker: success with the answer so far. The transfer reads the
    // rest of the body (dropped) to its end, so its connection can serve the
    // next request.
    void finishAtEndMarker();
    // The outcome when the transfer ended without a transport error.
    ChatResult resultAtEnd() const;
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
    std::string contentType_;
    std::vector<std::string> secrets_;
    std::shared_ptr<HttpTask> task_;
    // The start of the body of an error status, kept out of the answer.
    std::string errorBody_;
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
//
// Which of the two a response is, is decided once, the same however the body
// is cut into chunks: event lines when the Content-Type is
// text/event-stream; otherwise event lines when the first line begins with
// "data:" or ":" (a comment), plain text when it does not.
class QuilloStreamDelegate : public EventStreamDelegate {
public:
    QuilloStreamDelegate(DeltaCallback onDelta, CompletionCallback onComplete, std::string url,
                         MainThreadPost post = postToMainThread());

    void didReceiveContentType(const std::string& contentType) override;
    void didReceiveResponse(long status) override;
    void didReceiveData(const char* data, std::size_t size) override;
    void didComplete(const std::optional<ErrorValue>& error) override;

    const std::string& url() const { return url_; }

private:
    enum class Mode { kUndecided, kPlainText, kEventLines };

    void deliverAnswerText(std::string text);
    // Reads `text` in the decided mode.
    void readAnswer(std::string_view text);
    // Decides the mode from the start of the first line once it tells.
    void decideMode();

    std::string url_;
    bool didLogResponseStart_ = false;
    Mode mode_ = Mode::kUndecided;
    // The start of the body while the mode is undecided.
    std::string firstLine_;
};

// The answer text of one hosted-service event payload: the first string
// member among "output", "data", "text" and "delta" of a JSON object; a JSON
// object with none of these members carries no text (a keep-alive); any
// other payload is text as it stands.
std::optional<std::string> parseQuilloDelta(std::string_view payload);
