#include "providers/stream_delegates.h"

#include "core/log.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <nlohmann/json.hpp>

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
    fullResponse_.append(text);
    if (callbacks_->onDelta) {
        post_([callbacks = callbacks_, text = std::move(text)] { callbacks->onDelta(text); });
    }
}

void EventStreamDelegate::complete(ChatResult result) {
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

ChatResult EventStreamDelegate::resultAtEnd(const std::string& errorBody) const {
    if (!statusCode_ || *statusCode_ < 400) {
        return ChatResult::success(fullResponse_);
    }
    const long status = *statusCode_;
    return ChatResult::failure(ErrorValue{
        "HTTP", status, errorBody.empty() ? "HTTP " + std::to_string(status) : errorBody});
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
    lines_.feed(decode(data, size), [this](std::string_view payload) {
        if (payload == "[DONE]") {
            finishAtEndMarker();
            return false;
        }
        std::optional<std::string> content = parseDeltaContent(payload);
        if (content && !content->empty()) {
            deliver(std::move(*content));
        }
        return true;
    });
}

void ChatCompletionStreamDelegate::didComplete(const std::optional<ErrorValue>& error) {
    complete(error ? ChatResult::failure(*error) : resultAtEnd(fullResponse_));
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
        items += std::to_string((*end - *start) / 1000);
        items += "мс";
    };
    // The lookup starts with the transfer; each later phase where the one before it ended.
    const std::optional<long long> lookupStart =
        m.nameLookupEnd ? std::optional<long long>(0) : std::nullopt;
    add("DNS ", lookupStart, m.nameLookupEnd);
    add("TCP ", m.connectEnd ? std::optional<long long>(m.nameLookupEnd.value_or(0)) : std::nullopt,
        m.connectEnd);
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
    if (status <= 0) {
        log("QuilloAI: ответ получен");
        return;
    }
    EventStreamDelegate::didReceiveResponse(status);
    log("QuilloAI: статус ответа=" + std::to_string(status));
}

void QuilloStreamDelegate::deliverAnswerText(std::string text) {
    if (!didLogResponseStart_) {
        didLogResponseStart_ = true;
        log("QuilloAI: начало ответа=\"" + firstCharacters(text, 10) + "\"");
    }
    deliver(std::move(text));
}

void QuilloStreamDelegate::didReceiveData(const char* data, std::size_t size) {
    if (completed()) {
        return;
    }
    const std::string_view text = decode(data, size);
    if (statusCode().value_or(0) >= 400) {
        errorBody_.append(text);
        return;
    }
    if (!eventMode_ && text.find("data:") == std::string_view::npos) {
        if (!text.empty()) {
            deliverAnswerText(std::string(text));
        }
        return;
    }
    eventMode_ = true;
    lines_.feed(text, [this](std::string_view payload) {
        if (payload.empty()) {
            return true;
        }
        if (payload == "[DONE]") {
            finishAtEndMarker();
            return false;
        }
        std::string answer = parseQuilloDelta(payload);
        if (!answer.empty()) {
            deliverAnswerText(std::move(answer));
        }
        return true;
    });
}

void QuilloStreamDelegate::didComplete(const std::optional<ErrorValue>& error) {
    // After the end marker the answer is whole; how the transfer ends does not matter.
    if (completed()) {
        return;
    }
    if (error) {
        log("QuilloAI ошибка: поток завершился: " + error->description);
        complete(ChatResult::failure(*error));
        return;
    }
    complete(resultAtEnd(errorBody_));
}

std::string parseQuilloDelta(std::string_view payload) {
    const nlohmann::json parsed =
        nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
        for (const char* name : {"output", "data", "text", "delta"}) {
            const auto member = parsed.find(name);
            if (member != parsed.end() && member->is_string()) {
                return member->get<std::string>();
            }
        }
    }
    return std::string(payload);
}
