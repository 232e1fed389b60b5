#include "transform/transform_pipeline.h"

#include "core/log.h"
#include "core/settings_keys.h"
#include "providers/chat_client.h"
#include "providers/error_texts.h"
#include "templates/template_list.h"

#include <QAction>
#include <QCoreApplication>
#include <QString>
#include <QUuid>

#include <cmath>

namespace {

// Whole milliseconds from `since` to `now`, truncated toward zero.
std::string msSince(double since, double now) {
    return std::to_string(static_cast<long long>(std::trunc((now - since) * 1000.0)));
}

std::string trimmedBody(const std::string& query) {
    return QString::fromStdString(query).trimmed().toStdString();
}

}  // namespace

TransformPipeline::TransformPipeline(platform::DesktopServices& desktop, SettingsStore& defaults,
                                     const TemplateList& templates, ChatClient& chat,
                                     QObject* parent)
    : QObject(parent),
      desktop_(desktop),
      defaults_(defaults),
      templates_(templates),
      chat_(chat),
      steps_(this),
      pasteboard_(desktop),
      streaming_(desktop, pasteboard_, steps_),
      spinner_(desktop) {}

TransformPipeline::~TransformPipeline() {
    if (request_) {
        request_->cancel();
    }
}

std::string TransformPipeline::stamp(const TransformClock& clock) {
    return " (t=" + msSince(clock.start, desktop_.now()) + "мс)";
}

std::string TransformPipeline::networkStamp(const TransformClock& clock) {
    const double now = desktop_.now();
    return "t=" + msSince(clock.start, now) + "мс, от запроса=" + msSince(clock.sent, now) + "мс";
}

// --- dispatch

TargetKeys TransformPipeline::keysOf(const std::optional<platform::RunningApp>& app) const {
    TargetKeys keys = targetKeysFor(app ? app->identifier : std::string(), defaults_);
    // Where every application's selection can be read as it is (Wayland
    // with data-control), no Copy keystroke is sent at all.
    if (desktop_.readsSelectionWithoutCopy()) {
        keys.copy = std::nullopt;
    }
    return keys;
}

void TransformPipeline::showActionMenu() {
    steps_.run([this](platform::Done finished) {
        log("Показ меню действий");
        previousApp_ = desktop_.frontmostApplication();
        const auto opened = [this, finished](std::optional<std::string> text) {
            preCopiedText_ = (text && !text->empty()) ? std::move(text) : std::nullopt;
            desktop_.activateSelf();
            emit actionMenuRequested(desktop_.pointerLocation());
            finished();
        };
        const TargetKeys keys = keysOf(previousApp_);
        if (!keys.copy) {
            log("Буфер: беру выделенный текст без копирования");
            desktop_.readSelection(opened);
            return;
        }
        copySelection(desktop_, *keys.copy, kCopyTimeoutMs, [this, opened](bool changed) {
            if (!changed) {
                log("Буфер: копирование не сработало при открытии меню, оставляю исходный буфер");
            }
            desktop_.readString(opened);
        });
    });
}

void TransformPipeline::handleMenuItem(const QAction* entry) {
    if (entry == nullptr || !entry->data().isValid()) {
        return;
    }
    bool isIndex = false;
    const qlonglong index = entry->data().toLongLong(&isIndex);
    if (isIndex) {
        runQuery(index, std::nullopt, /*fromMenu=*/true);
    }
}

void TransformPipeline::handleQueryAction(long long index) {
    // The window the user is in when pressing the hotkey, not later.
    runQuery(index, desktop_.frontmostApplication(), /*fromMenu=*/false);
}

void TransformPipeline::forgetMenuTargetUnlessActive(
    const std::optional<platform::RunningApp>& front) {
    if (!previousApp_) {
        return;
    }
    // One of QuilloAI's own windows in front (the menu's owner) is no other window.
    const bool self = front && front->processId == QCoreApplication::applicationPid();
    if (!self && (!front || front->window != previousApp_->window)) {
        // The user went on in another window: its own selection is meant.
        previousApp_.reset();
        preCopiedText_.reset();
    }
}

void TransformPipeline::runQuery(long long index, std::optional<platform::RunningApp> front,
                                 bool fromMenu) {
    steps_.run([this, index, front, fromMenu](platform::Done finished) {
        if (!fromMenu) {
            forgetMenuTargetUnlessActive(front);
        }
        const std::vector<QueryItem>& items = templates_.queryItems();
        if (index < 0 || static_cast<unsigned long long>(index) >= items.size()) {
            finished();
            return;
        }
        const auto position = static_cast<std::size_t>(index);
        const QueryItem item = items[position];
        log("Действие: " + std::to_string(index + 1));
        startTransform(item.body, displayTitle(item, position), std::move(finished));
    });
}

void TransformPipeline::performTransform(const std::string& query, const std::string& menuTitle) {
    steps_.run([this, query, menuTitle](platform::Done finished) {
        startTransform(query, menuTitle, std::move(finished));
    });
}

// --- capture and request

void TransformPipeline::startTransform(const std::string& query, const std::string& menuTitle,
                                       platform::Done finished) {
    TransformClock clock;
    clock.start = desktop_.now();
    log("Старт: выбран пункт меню «" + menuTitle + "» (t=0мс)");
    // The answer goes where the text came from; copying uses the same keys.
    pasteKeys_ = keysOf(previousApp_ ? previousApp_ : desktop_.frontmostApplication());
    // Shown from the event loop, while the target copies: the copy does not
    // wait for the window.
    QMetaObject::invokeMethod(
        this, [this] { spinner_.showSpinner(); }, Qt::QueuedConnection);
    log("Буфер: начальный счётчик изменений=" + std::to_string(desktop_.changeCount()) +
        stamp(clock));

    captureText(clock, [this, query, clock, finished](std::optional<std::string> text) {
        if (!text) {
            desktop_.beep();
            spinner_.hideSpinner();
            finished();
            return;
        }
        const std::string body = trimmedBody(query);
        std::string prompt = body.empty() ? *text : body + " ↓\n" + *text;
        log("Запрос: сформирован промпт (длина текста=" + std::to_string(characterCount(*text)) +
            ")" + stamp(clock));
        pasteboard_.clearPasteboard([this, prompt = std::move(prompt), clock, finished] {
            log("Буфер: очищен перед ожиданием ответа" + stamp(clock));
            sendRequest(prompt, clock, finished);
        });
    });
}

void TransformPipeline::captureText(const TransformClock& clock, TextCallback done) {
    if (preCopiedText_ && !preCopiedText_->empty()) {
        std::string text = std::move(*preCopiedText_);
        preCopiedText_.reset();
        log("Буфер: использую текст, скопированный при открытии меню (символов=" +
            std::to_string(characterCount(text)) + ")" + stamp(clock));
        done(std::move(text));
        return;
    }
    if (!previousApp_) {
        copyFromFrontmost(clock, std::move(done));
        return;
    }
    const std::string identifier =
        previousApp_->identifier.empty() ? "неизвестно" : previousApp_->identifier;
    log("Фокус: активирую предыдущее приложение " + identifier + stamp(clock));
    desktop_.activate(*previousApp_, [this, clock, done = std::move(done)] {
        desktop_.pause(200, [this, clock, done] {
            log("Фокус: пауза 200мс после активации" + stamp(clock));
            copyFromFrontmost(clock, done);
        });
    });
}

void TransformPipeline::copyFromFrontmost(const TransformClock& clock, TextCallback done) {
    // What was read counts when it holds text; `missing` says why not.
    const auto take = [this, clock, done](const char* missing) {
        return [this, clock, done, missing](std::optional<std::string> text) {
            log("Буфер: скопировано символов=" +
                std::to_string(text ? characterCount(*text) : 0) + stamp(clock));
            if (!text || text->empty()) {
                log(missing + stamp(clock));
                done(std::nullopt);
                return;
            }
            done(std::move(text));
        };
    };
    // The window copied from is the one the answer goes to (re-activated
    // when it was the menu's): its keys were looked up at the start.
    const TargetKeys& keys = pasteKeys_;
    if (!keys.copy) {
        // The selection itself: a terminal without a copy key.
        log("Буфер: беру выделенный текст без копирования" + stamp(clock));
        desktop_.readSelection(take("Ошибка: нет выделенного текста"));
        return;
    }
    copySelection(desktop_, *keys.copy, kCopyTimeoutMs, [this, clock, done, take](bool changed) {
        if (!changed) {
            log("Ошибка: буфер не изменился после копирования" + stamp(clock));
            done(std::nullopt);
            return;
        }
        log("Буфер: после Cmd+C счётчик изменений=" + std::to_string(desktop_.changeCount()) +
            stamp(clock));
        desktop_.readString(take("Ошибка: нет текста в буфере после копирования"));
    });
}

void TransformPipeline::sendRequest(const std::string& prompt, const TransformClock& startClock,
                                    platform::Done finished) {
    // A newer transform supersedes the request in flight.
    if (request_) {
        request_->cancel();
        request_.reset();
    }
    const std::string token = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    setWaitingRequest(token);
    waitingStreamText_.clear();
    streaming_.reset();
    pasteboard_.reset();

    TransformClock clock = startClock;
    clock.sent = desktop_.now();
    log("Сеть: отправка запроса" + stamp(clock));
    const bool stream = settings::read(defaults_, settings::streamingPaste);

    DeltaCallback onDelta;
    if (stream) {
        // Pieces that arrive while their step waits behind a slow paste join
        // that step: one queued step per piece would hold many times the
        // answer's size. The first piece keeps a step of its own (it is logged).
        auto waiting = std::make_shared<std::shared_ptr<std::string>>();
        auto first = std::make_shared<bool>(true);
        onDelta = [this, token, clock, waiting, first](const std::string& piece) {
            if (*waiting) {
                (*waiting)->append(piece);
                return;
            }
            auto pieces = std::make_shared<std::string>(piece);
            if (!*first) {
                *waiting = pieces;
            }
            *first = false;
            steps_.run([this, token, clock, waiting, pieces](platform::Done done) {
                if (*waiting == pieces) {
                    waiting->reset();
                }
                receiveDelta(token, clock, *pieces, std::move(done));
            });
        };
    }
    auto completion = [this, token, clock, stream](const ChatResult& result) {
        steps_.run([this, token, clock, stream, result](platform::Done done) {
            completeTransform(token, clock, stream, result, std::move(done));
        });
    };
    request_ = chat_.sendToOpenAI(prompt, std::nullopt, stream, this, std::move(onDelta),
                                  std::move(completion));
    finished();
}

void TransformPipeline::cancelRequest() {
    if (!requestInFlight()) {
        return;
    }
    log("Запрос отменён пользователем");
    if (request_) {
        request_->cancel();
        request_.reset();
    }
    // Late pieces and the completion carry the old token: they change nothing.
    setWaitingRequest(std::nullopt);
    waitingStreamText_.clear();
    streaming_.stop();
    spinner_.hideSpinner();
}

void TransformPipeline::setWaitingRequest(std::optional<std::string> token) {
    const bool wasInFlight = waitingRequestToken_.has_value();
    waitingRequestToken_ = std::move(token);
    if (wasInFlight != waitingRequestToken_.has_value()) {
        emit requestInFlightChanged(waitingRequestToken_.has_value());
    }
}

// --- answer

void TransformPipeline::returnToPreviousApp(const TransformClock& clock,
                                            const std::string& purpose, int pauseMs,
                                            platform::Done done) {
    if (!previousApp_) {
        done();
        return;
    }
    log("Фокус: " + purpose + stamp(clock));
    desktop_.activate(*previousApp_, [this, pauseMs, done = std::move(done)] {
        desktop_.pause(pauseMs, done);
    });
}

void TransformPipeline::receiveDelta(const std::string& token, const TransformClock& clock,
                                     const std::string& piece, platform::Done finished) {
    if (waitingRequestToken_ != token) {
        finished();
        return;
    }
    if (!waitingStreamText_.empty()) {
        waitingStreamText_ += piece;
        streaming_.receive(piece);
        finished();
        return;
    }
    log("Сеть: получен первый токен (" + networkStamp(clock) + ", текст=\"" + textPreview(piece) +
        "\")");
    waitingStreamText_ += piece;
    returnToPreviousApp(clock, "возвращаюсь в приложение для потоковой вставки", 80,
                        [this, piece, finished] {
                            streaming_.activate(pasteKeys_);
                            streaming_.receive(piece);
                            finished();
                        });
}

void TransformPipeline::completeTransform(const std::string& token, const TransformClock& clock,
                                          bool stream, const ChatResult& result,
                                          platform::Done finished) {
    if (waitingRequestToken_ != token) {
        finished();
        return;
    }
    setWaitingRequest(std::nullopt);
    request_.reset();
    log("Сеть: ответ завершён (" + networkStamp(clock) + ")");
    streaming_.flushPendingDelta([this, clock, stream, result, finished] {
        if (!result.ok()) {
            const std::string text = userFacingNetworkErrorText(result.error());
            log("Ошибка сети: " + text + stamp(clock));
            returnToPreviousApp(clock, "возвращаюсь в приложение для вставки ошибки", 80,
                                [this, text, finished] {
                                    pasteboard_.pasteText(text, pasteKeys_, [this, text, finished] {
                                        const auto end = [this, finished] {
                                            desktop_.beep();
                                            spinner_.hideSpinner();
                                            finished();
                                        };
                                        // Not pasted: left for the user to read.
                                        if (pasteboard_.pasteLost()) {
                                            pasteboard_.writePasteboard(text, end);
                                        } else {
                                            end();
                                        }
                                    });
                                });
            return;
        }
        const std::string& answer = result.text();
        if (answer.empty()) {
            log("Ошибка: ответ пустой" + stamp(clock));
            desktop_.beep();
            spinner_.hideSpinner();
            finished();
            return;
        }
        log("Сеть: ответ получен, превью=\"" + textPreview(answer) + "\" (" + networkStamp(clock) +
            ")");
        if (streaming_.streamedPasteCharCount() > 0) {
            finishAnswer(answer, clock, stream, finished);
            return;
        }
        returnToPreviousApp(clock, "возвращаюсь в приложение для вставки полного ответа", 80,
                            [this, answer, clock, stream, finished] {
                                streaming_.recordWholePaste(characterCount(answer));
                                pasteboard_.pasteText(answer, pasteKeys_, [this, answer, clock, stream,
                                                               finished] {
                                    finishAnswer(answer, clock, stream, finished);
                                });
                            });
    });
}

void TransformPipeline::finishAnswer(const std::string& answer, const TransformClock& clock,
                                     bool stream, platform::Done finished) {
    waitingStreamText_.clear();
    pasteboard_.waitForLastPaste([this, answer, clock, stream, finished](bool taken) {
        streaming_.stop();
        if (!taken) {
            leaveAnswerOnClipboard(answer, clock, finished);
            return;
        }
        const auto done = [this, clock, stream, finished] {
            spinner_.hideSpinner();
            log(std::string("Готово: ответ вставлен ") + (stream ? "потоково" : "целиком") +
                stamp(clock));
            finished();
        };
        // The clipboard ends up holding the whole answer. When it holds
        // exactly that already (the answer was pasted whole), writing it
        // again would only take the clipboard from under the target.
        desktop_.readString([this, answer, done](std::optional<std::string> held) {
            if (held == answer) {
                done();
            } else {
                pasteboard_.writePasteboard(answer, done);
            }
        });
    });
}

void TransformPipeline::leaveAnswerOnClipboard(const std::string& answer,
                                               const TransformClock& clock,
                                               platform::Done finished) {
    pasteboard_.writePasteboard(answer, [this, clock, finished] {
        desktop_.beep();
        spinner_.hideSpinner();
        log("Готово: ответ не вставлен, он оставлен в буфере обмена" + stamp(clock));
        emit answerLeftOnClipboard();
        finished();
    });
}
