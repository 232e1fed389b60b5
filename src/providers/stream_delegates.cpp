/*
 * Implements the stream delegates and the main-thread posting they use by default. The transport
 * feeds chunks to didReceiveData, which decodes UTF-8, sets aside error bodies and splits the rest
 * into event lines or plain text. Each answer piece goes through deliver, which enforces the size
 * bound and posts a copy to onDelta. complete posts the one completion and sets completed_, after
 * which later chunks and endings are ignored. When the transfer ends without a transport error,
 * resultAtEnd chooses success or an HTTP failure from the recorded status.
 */
#include "providers/stream_delegates.h"

#include "core/log.h"
#include "providers/error_texts.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

// A null context falls back to the application object at call time; if neither exists, the work is
// dropped. A queued invocation runs the work later on the target's thread, keeping the order of
// posts from one thread.
MainThreadPost postToMainThread(QObject* context) {
    return [context](std::function<void()> work) {
        QObject* target = context != nullptr ? context : QCoreApplication::instance();
        if (target != nullptr) {
            QMetaObject::invokeMethod(target, std::move(work), Qt::QueuedConnection);
        }
    };
}

// --- EventStreamDelegate

EventStreamDelegate::EventStreamDelegate(DeltaCallback onDelta, CompletionCallback onComplete,
                                         MainThreadPost post)
    : callbacks_(
          std::make_shared<const Callbacks>(Callbacks{std::move(onDelta), std::move(onComplete)})),
      post_(std::move(post)) {}

void EventStreamDelegate::deliver(std::string text) {
    // Written as a subtraction so it cannot overflow: fullResponse_ never exceeds the bound, so
    // the difference is the room left. With a bound of 100 and 90 bytes held, a 20-byte delta
    // fails while a 10-byte one fits.
    if (text.size() > kMaxResponseBytes - fullResponse_.size()) {
        failTooLarge("answer");
        return;
    }
    fullResponse_.append(text);
    if (callbacks_->onDelta) {
        // The callbacks are shared by pointer, so queued work keeps them alive after the delegate
        // is gone, and each delta carries its own copy of the text.
        post_([callbacks = callbacks_, text = std::move(text)] { callbacks->onDelta(text); });
    }
}

void EventStreamDelegate::complete(ChatResult result) {
    // Only the first completion is posted: a too-large failure followed by the transfer's own end
    // still yields one completion.
    if (completed_) {
        return;
    }
    completed_ = true;
    post_([callbacks = callbacks_, result = std::move(result)] {
        if (callbacks->onComplete) {
            callbacks->onComplete(result);
        }
    });
}

void EventStreamDelegate::finishAtEndMarker() {
    complete(ChatResult::success(fullResponse_));
}

void EventStreamDelegate::collectErrorBody(std::string_view text) {
    // Only a few hundred characters are ever shown: the start is enough for the message.
    constexpr std::size_t kKept = 64 * 1024;
    // Keeps at most the first 64 KiB. With 60 KiB held and an 8 KiB chunk, only 4 KiB is appended;
    // once the limit is reached, substr(0, 0) appends nothing. The min keeps the unsigned
    // subtraction from wrapping.
    errorBody_.append(text.substr(0, kKept - std::min(kKept, errorBody_.size())));
}

void EventStreamDelegate::checkLineBound() {
    // The splitter's buffer holds only the unfinished line carried over between chunks, checked
    // after each chunk has been fed.
    if (lines_.buffer().size() > kMaxResponseBytes) {
        failTooLarge("event line");
    }
}

void EventStreamDelegate::failTooLarge(const std::string& what) {
    if (completed_) {
        return;
    }
    logError("Сеть: ответ слишком большой (" + what + " больше " +
             std::to_string(kMaxResponseBytes) + " байт), запрос остановлен");
    complete(ChatResult::failure(ErrorValue{
        kURLErrorDomain, url_error::dataLengthExceedsMaximum,
        "The " + what + " is larger than " + std::to_string(kMaxResponseBytes) + " bytes"}));
    // The failure is posted before the task is cancelled; anything the transport still reports
    // afterwards is stopped by completed_.
    if (task_) {
        task_->cancel();
    }
}

ChatResult EventStreamDelegate::resultAtEnd() const {
    // A status that is missing, zero or negative counts as success.
    if (!errorStatus()) {
        return ChatResult::success(fullResponse_);
    }
    const long status = *statusCode_;
    // Text that arrived as answer deltas is the message; otherwise the body's own.
    return ChatResult::failure(
        ErrorValue{"HTTP", status,
                   fullResponse_.empty()
                       ? httpErrorDescription(status, errorBody_, contentType_, secrets_)
                       : httpErrorDescription(status, fullResponse_, "text/plain", secrets_)});
}

// --- ChatCompletionStreamDelegate

ChatCompletionStreamDelegate::ChatCompletionStreamDelegate(DeltaCallback onDelta,
                                                           CompletionCallback onComplete,
                                                           MainThreadPost post)
    : EventStreamDelegate(std::move(onDelta), std::move(onComplete), std::move(post)) {}

void ChatCompletionStreamDelegate::didReceiveData(const char* data, std::size_t size) {
    if (completed()) {
        return;
    }
    const std::string_view text = decode(data, size);
    // The error body is kept but still fed to the splitter, so error text sent as data lines
    // becomes deltas and, through resultAtEnd, the failure's message.
    if (errorStatus()) {
        collectErrorBody(text);
    }
    lines_.feed(text, [this](std::string_view payload) {
        // Returning false stops the splitter at the end marker, so later payloads in the same
        // chunk are not read.
        if (payload == "[DONE]") {
            finishAtEndMarker();
            return false;
        }
        std::optional<std::string> content = parseDeltaContent(payload);
        if (content && !content->empty()) {
            deliver(std::move(*content));
        }
        // Stops reading once deliver has failed the request as too large.
        return !completed();
    });
    checkLineBound();
}

void ChatCompletionStreamDelegate::didComplete(const std::optional<ErrorValue>& error) {
    // A transport error takes precedence over any status or text received.
    complete(error ? ChatResult::failure(*error) : resultAtEnd());
}

void ChatCompletionStreamDelegate::didFinishCollectingMetrics(const TransferMetrics& metrics) {
    const std::string items = metricsItems(metrics);
    if (!items.empty()) {
        log("Сеть: метрики: " + items);
    }
}

std::string ChatCompletionStreamDelegate::metricsItems(const TransferMetrics& m) {
    std::string items;
    auto add = [&items](const char* label, std::optional<long long> start,
                        std::optional<long long> end) {
        if (!start || !end) {
            return;
        }
        if (!items.empty()) {
            items += ", ";
        }
        items += label;
        // The timestamps are divided by 1000 to give the milliseconds shown: a start of 0 and an
        // end of 3500 give "3мс".
        items += std::to_string((*end - *start) / 1000);
        items += "мс";
    };
    // The lookup starts with the transfer; each later phase where the one before it ended.
    const std::optional<long long> lookupStart =
        m.nameLookupEnd ? std::optional<long long>(0) : std::nullopt;
    add("DNS ", lookupStart, m.nameLookupEnd);
    // TCP starts where DNS ended, or at 0 with no lookup time; nameLookupEnd 2000 and connectEnd
    // 5000 give "TCP 3мс".
    add("TCP ", m.connectEnd ? std::optional<long long>(m.nameLookupEnd.value_or(0)) : std::nullopt,
        m.connectEnd);
    // A connection without secureConnectEnd leaves TLS out of the list.
    add("TLS ", m.connectEnd, m.secureConnectEnd);
    add("Request ", m.requestStart, m.requestEnd);
    add("TTFB ", m.requestStart, m.responseStart);
    add("Transfer ", m.responseStart, m.responseEnd);
    return items;
}

// --- QuilloStreamDelegate

QuilloStreamDelegate::QuilloStreamDelegate(DeltaCallback onDelta, CompletionCallback onComplete,
                                           std::string url, MainThreadPost post)
    : EventStreamDelegate(std::move(onDelta), std::move(onComplete), std::move(post)),
      url_(std::move(url)) {}

void QuilloStreamDelegate::didReceiveResponse(long status) {
    // A non-positive status is only logged, not recorded, so errorStatus stays false for it.
    if (status <= 0) {
        log("QuilloAI: ответ получен");
        return;
    }
    EventStreamDelegate::didReceiveResponse(status);
    log("QuilloAI: статус ответа=" + std::to_string(status));
}

void QuilloStreamDelegate::deliverAnswerText(std::string text) {
    // Only the first piece of the answer is logged, and only its first ten characters.
    if (!didLogResponseStart_) {
        didLogResponseStart_ = true;
        log("QuilloAI: начало ответа=\"" + privateValue(firstCharacters(text, 10)) + "\"");
    }
    deliver(std::move(text));
}

void QuilloStreamDelegate::didReceiveContentType(const std::string& contentType) {
    EventStreamDelegate::didReceiveContentType(contentType);
    // Only the media type counts: "Text/Event-Stream; charset=utf-8" becomes "text/event-stream".
    // Any other type leaves the mode to be decided from the body.
    const QString type =
        QString::fromStdString(contentType).section(QLatin1Char(';'), 0, 0).trimmed().toLower();
    if (type == QLatin1String("text/event-stream")) {
        mode_ = Mode::kEventLines;
    }
}

void QuilloStreamDelegate::decideMode() {
    constexpr std::string_view kField = "data:";
    const std::string_view start = firstLine_;
    // Traced: "data: x" or ":ok" gives event lines; "Hello" (five characters, not "data:") and
    // "dx" give plain text; "", "d" and "da" are still prefixes of "data:" and stay undecided.
    if (start.substr(0, kField.size()) == kField || start.substr(0, 1) == ":") {
        mode_ = Mode::kEventLines;
    } else if (start.size() >= kField.size() || kField.substr(0, start.size()) != start) {
        // No line that begins this way can begin with "data:".
        mode_ = Mode::kPlainText;
    }
}

void QuilloStreamDelegate::readAnswer(std::string_view text) {
    // In plain text every chunk is delivered as it stands; no end marker is looked for.
    if (mode_ == Mode::kPlainText) {
        if (!text.empty()) {
            deliverAnswerText(std::string(text));
        }
        return;
    }
    lines_.feed(text, [this](std::string_view payload) {
        // Empty payloads are skipped without ending the stream.
        if (payload.empty()) {
            return true;
        }
        if (payload == "[DONE]") {
            finishAtEndMarker();
            return false;
        }
        // A payload that parseQuilloDelta returns as empty, or a keep-alive object, produces no
        // delta.
        std::optional<std::string> answer = parseQuilloDelta(payload);
        if (answer && !answer->empty()) {
            deliverAnswerText(std::move(*answer));
        }
        return !completed();
    });
    checkLineBound();
}

void QuilloStreamDelegate::didReceiveData(const char* data, std::size_t size) {
    if (completed()) {
        return;
    }
    const std::string_view text = decode(data, size);
    // Here an error body never reaches the answer; resultAtEnd builds the failure's message from
    // errorBody_.
    if (errorStatus()) {
        collectErrorBody(text);
        return;
    }
    if (mode_ != Mode::kUndecided) {
        readAnswer(text);
        return;
    }
    // Chunks accumulate until the start decides the mode, so "d" followed by "ata: x" is decided
    // the same way as one chunk "data: x".
    firstLine_.append(text);
    decideMode();
    if (mode_ != Mode::kUndecided) {
        const std::string start = std::move(firstLine_);
        // clear() is needed because a moved-from string's contents are unspecified; the held start
        // must be read exactly once.
        firstLine_.clear();
        readAnswer(start);
    }
}

void QuilloStreamDelegate::didComplete(const std::optional<ErrorValue>& error) {
    // After the end marker the answer is whole; how the transfer ends does not matter.
    if (completed()) {
        return;
    }
    // A body too short to tell ("da") is plain text.
    if (mode_ == Mode::kUndecided && !firstLine_.empty()) {
        mode_ = Mode::kPlainText;
        readAnswer(std::exchange(firstLine_, std::string()));
    }
    // Reading the held start can itself end the request, for instance as too large, so completion
    // is checked again.
    if (completed()) {
        return;
    }
    // A transport error is logged and passed on as it is; otherwise the status recorded earlier
    // decides the outcome.
    if (error) {
        logError("QuilloAI ошибка: поток завершился: " + error->description);
        complete(ChatResult::failure(*error));
        return;
    }
    complete(resultAtEnd());
}

std::optional<std::string> parseQuilloDelta(std::string_view payload) {
    const nlohmann::json parsed =
        nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
    // {"output":"Hi"} gives "Hi"; {"output":5,"text":"x"} gives "x"; {"ping":1} gives nothing.
    // {"data":5} names a member but no string, and like invalid JSON or an array it is returned
    // whole as text.
    if (parsed.is_object()) {
        bool named = false;
        for (const char* name : {"output", "data", "text", "delta"}) {
            const auto member = parsed.find(name);
            if (member != parsed.end() && member->is_string()) {
                return member->get<std::string>();
            }
            named = named || member != parsed.end();
        }
        if (!named) {
            return std::nullopt;
        }
    }
    return std::string(payload);
}
