/*
 * Runs a whole transform synchronously on the main thread. performTransform captures the text (the
 * menu's early copy, or a copy made after re-activating the previous application), builds the
 * prompt, clears the pasteboard and sends the request under a fresh token. The network's callbacks
 * come back to receiveDelta and completeTransform through runPipelineStep, guarded by a QPointer.
 * Those two act only while waitingRequestToken still equals the token they carry, so a newer
 * performTransform silences an older request. The pauses here are blocking sleeps, unlike the
 * timer-driven TransformPipeline.
 */
#include "app/app_delegate.h"
#include "core/log.h"
#include "core/settings_keys.h"
#include "providers/chat_client.h"
#include "providers/error_texts.h"
#include "transform/keystrokes.h"

#include <QCoreApplication>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <cmath>

namespace {

// Whole milliseconds from `since` to `now`, truncated toward zero.
std::string msSince(double since, double now) {
    // Times are in seconds: since 1.0 and now 1.2345 give 234.5 ms, truncated to "234"; a negative
    // span truncates toward zero too.
    return std::to_string(static_cast<long long>(std::trunc((now - since) * 1000.0)));
}

// A query that is only whitespace trims to an empty body, and the prompt is then the captured text
// alone.
std::string trimmedBody(const std::string& query) {
    return QString::fromStdString(query).trimmed().toStdString();
}

}  // namespace

// One transform's timing: everything its log lines need.
struct AppDelegate::TransformClock {
    // Both are seconds from desktop.now(); sent stays 0 until the request goes out. Callbacks
    // capture the clock by value, so each keeps the snapshot taken when the request was sent.
    double start = 0;
    double sent = 0;
};

std::string AppDelegate::stamp(const TransformClock& clock) {
    return " (t=" + msSince(clock.start, desktop.now()) + "мс)";
}

std::string AppDelegate::networkStamp(const TransformClock& clock) {
    const double now = desktop.now();
    return "t=" + msSince(clock.start, now) + "мс, от запроса=" + msSince(clock.sent, now) + "мс";
}

// Nothing happens without a remembered application. Otherwise it activates that application and
// then blocks the thread for pauseMs so it can take the focus before a paste.
void AppDelegate::returnToPreviousApp(const TransformClock& clock, const std::string& purpose,
                                      int pauseMs) {
    if (!previousApp) {
        return;
    }
    log("Фокус: " + purpose + stamp(clock));
    desktop.activate(*previousApp);
    desktop.sleepMs(pauseMs);
}

void AppDelegate::performTransform(const std::string& query, const std::string& menuTitle) {
    const PipelineScope scope(*this);
    TransformClock clock;
    clock.start = desktop.now();
    log("Старт: выбран пункт меню «" + menuTitle + "» (t=0мс)");
    showSpinner();
    log("Буфер: начальный счётчик изменений=" + std::to_string(desktop.changeCount()) +
        stamp(clock));

    const std::optional<std::string> text = captureText(clock);
    // When no text was taken, the user hears a beep and no request is sent.
    if (!text) {
        desktop.beep();
        hideSpinner();
        return;
    }

    const std::string body = trimmedBody(query);
    // For example, query " Fix " and text "abc" give "Fix ↓\nabc".
    const std::string prompt = body.empty() ? *text : body + " ↓\n" + *text;
    log("Запрос: сформирован промпт (длина текста=" + std::to_string(characterCount(*text)) + ")" +
        stamp(clock));

    clearPasteboard();
    log("Буфер: очищен перед ожиданием ответа" + stamp(clock));

    // Identifies this request. A later performTransform overwrites waitingRequestToken, and
    // callbacks still carrying this token then return without acting.
    const std::string token = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    waitingRequestToken = token;
    // The streaming state of any earlier answer is dropped before the new request starts.
    waitingStreamText.clear();
    streamingPasteActive = false;
    pendingDeltaBuffer.clear();
    leadingWhitespaceBuffer.clear();
    streamedPasteCharCount = 0;

    clock.sent = desktop.now();
    log("Сеть: отправка запроса" + stamp(clock));
    const bool stream = settings::read(defaults, settings::streamingPaste);

    // The QPointer becomes null once the AppDelegate is destroyed, so late network callbacks stop
    // at the checks below.
    QPointer<AppDelegate> self(this);
    std::function<void(const std::string&)> onDelta;
    if (stream) {
        // onDelta stays empty when streaming is off, so no pieces are delivered and only the
        // completion pastes.
        onDelta = [self, token, clock](const std::string& piece) {
            if (self) {
                self->runPipelineStep([self, token, clock, piece] {
                    if (self) {
                        self->receiveDelta(token, clock, piece);
                    }
                });
            }
        };
    }
    // The result is copied into the queued lambda, which runs on the application's main thread and
    // then as a pipeline step.
    auto completion = [self, token, clock, stream](const ChatResult& result) {
        // May run on any thread: every field is touched on the main thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, token, clock, stream, result] {
                if (!self) {
                    return;
                }
                self->runPipelineStep([self, token, clock, stream, result] {
                    if (self) {
                        self->completeTransform(token, clock, stream, result);
                    }
                });
            },
            Qt::QueuedConnection);
    };
    // Without a client, the failure goes through the same queued completion, so the user gets the
    // network error text pasted, a beep and the spinner hidden.
    if (chatClient == nullptr) {
        completion(ChatResult::failure({"QuilloAI", 0, "No provider"}));
        return;
    }
    chatClient->sendToOpenAI(prompt, std::nullopt, stream, std::move(onDelta),
                             std::move(completion));
}

std::optional<std::string> AppDelegate::captureText(const TransformClock& clock) {
    if (preCopiedText && !preCopiedText->empty()) {
        std::string text = std::move(*preCopiedText);
        preCopiedText.reset();
        log("Буфер: использую текст, скопированный при открытии меню (символов=" +
            std::to_string(characterCount(text)) + ")" + stamp(clock));
        return text;
    }
    if (previousApp) {
        const std::string identifier =
            previousApp->identifier.empty() ? "неизвестно" : previousApp->identifier;
        log("Фокус: активирую предыдущее приложение " + identifier + stamp(clock));
        desktop.activate(*previousApp);
        // The 200 ms pause blocks the thread so the re-activated window holds the focus before the
        // copy keystroke.
        desktop.sleepMs(200);
        log("Фокус: пауза 200мс после активации" + stamp(clock));
    }
    // A copy that did not change the clipboard within kCopyTimeoutMs counts as no text taken.
    if (!copySelection(desktop, kCopyTimeoutMs)) {
        log("Ошибка: буфер не изменился после копирования" + stamp(clock));
        return std::nullopt;
    }
    log("Буфер: после Cmd+C счётчик изменений=" + std::to_string(desktop.changeCount()) +
        stamp(clock));
    std::optional<std::string> text = desktop.string();
    log("Буфер: скопировано символов=" + std::to_string(text ? characterCount(*text) : 0) +
        stamp(clock));
    if (!text || text->empty()) {
        log("Ошибка: нет текста в буфере после копирования" + stamp(clock));
        return std::nullopt;
    }
    return text;
}

void AppDelegate::receiveDelta(const std::string& token, const TransformClock& clock,
                               const std::string& piece) {
    // A piece from a superseded request is dropped.
    if (waitingRequestToken != token) {
        return;
    }
    // An empty accumulated text marks the first piece: it is logged, and the previous application
    // is re-activated with an 80 ms pause before streaming begins.
    if (waitingStreamText.empty()) {
        log("Сеть: получен первый токен (" + networkStamp(clock) + ", текст=\"" +
            textPreview(piece) + "\")");
        returnToPreviousApp(clock, "возвращаюсь в приложение для потоковой вставки", 80);
        streamingPasteActive = true;
    }
    // waitingStreamText collects the whole answer so far; pendingDeltaBuffer holds only what the
    // next scheduled flush pastes.
    waitingStreamText += piece;
    pendingDeltaBuffer += piece;
    scheduleDeltaFlush();
}

void AppDelegate::completeTransform(const std::string& token, const TransformClock& clock,
                                    bool stream, const ChatResult& result) {
    if (waitingRequestToken != token) {
        return;
    }
    // Clearing the token makes any later callback for this request a no-op.
    waitingRequestToken.reset();
    log("Сеть: ответ завершён (" + networkStamp(clock) + ")");
    // Any pieces still buffered are flushed before the error or the final answer is handled.
    flushPendingDelta();

    if (!result.ok()) {
        const std::string text = userFacingNetworkErrorText(result.error());
        log("Ошибка сети: " + text + stamp(clock));
        returnToPreviousApp(clock, "возвращаюсь в приложение для вставки ошибки", 80);
        pasteText(text);
        desktop.beep();
        hideSpinner();
        return;
    }
    const std::string& answer = result.text();
    if (answer.empty()) {
        log("Ошибка: ответ пустой" + stamp(clock));
        desktop.beep();
        hideSpinner();
        return;
    }
    log("Сеть: ответ получен, превью=\"" + textPreview(answer) + "\" (" + networkStamp(clock) +
        ")");
    // A zero count means the answer is pasted whole here, and its character count is recorded.
    if (streamedPasteCharCount == 0) {
        returnToPreviousApp(clock, "возвращаюсь в приложение для вставки полного ответа", 80);
        pasteText(answer);
        streamedPasteCharCount = characterCount(answer);
    }
    waitingStreamText.clear();
    // The clipboard ends up holding the whole answer. When it holds exactly
    // that already (the answer was pasted whole), writing it again would only
    // take the clipboard from under a target that has not fetched it yet.
    if (desktop.string() != answer) {
        writePasteboard(answer);
    }
    streamingPasteActive = false;
    hideSpinner();
    log(std::string("Готово: ответ вставлен ") + (stream ? "потоково" : "целиком") + stamp(clock));
}
