#include "transform/transform_pipeline.h"

#include "core/log.h"
#include "core/settings_keys.h"
#include "providers/chat_client.h"
#include "providers/error_texts.h"
#include "templates/template_list.h"

#include <QCoreApplication>
#include <QString>
#include <QUuid>

#include <algorithm>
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
      streaming_(desktop, steps_,
                 [this](const std::string& batch, std::function<void(bool)> done) {
                     pasteBatch(batch, std::move(done));
                 }),
      spinner_(desktop),
      target_(desktop, desktop) {}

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

std::string TransformPipeline::targetName() const {
    const auto& window = target_.window();
    return window && !window->identifier.empty() ? window->identifier : "неизвестно";
}

void TransformPipeline::alert(const std::string& what) {
    desktop_.beep();
    emit userAlerted(what);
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

void TransformPipeline::supersede() {
    ++generation_;
    target_.cancel();
    spinner_.hideSpinner();
    if (request_) {
        request_->cancel();
        request_.reset();
    }
    // Late pieces and the completion carry the old token: they change nothing.
    setWaitingRequest(std::nullopt);
    waitingStreamText_.clear();
    streaming_.reset();
}

void TransformPipeline::showActionMenu() {
    supersede();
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
        // The last paste of the transform before is taken first: a copy now
        // would make it paste the copied text.
        pasteboard_.waitForLastPaste([this, keys, opened](bool) {
            copySelection(desktop_, *keys.copy, kCopyTimeoutMs, [this, opened](bool changed) {
                if (!changed) {
                    log("Буфер: копирование не сработало при открытии меню, оставляю исходный "
                        "буфер");
                }
                desktop_.readString(opened);
            });
        });
    });
}

void TransformPipeline::handleMenuItem(long long index) {
    runQuery(index, std::nullopt, /*fromMenu=*/true);
}

void TransformPipeline::handleQueryAction(long long index) {
    // The window the user is in when pressing the hotkey, not later.
    runQuery(index, desktop_.frontmostApplication(), /*fromMenu=*/false);
}

bool TransformPipeline::validIndex(long long index) const {
    return index >= 0 && static_cast<unsigned long long>(index) < templates_.queryItems().size();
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
    if (!validIndex(index)) {
        return;
    }
    supersede();
    steps_.run([this, index, front, fromMenu](platform::Done finished) {
        if (!fromMenu) {
            forgetMenuTargetUnlessActive(front);
        }
        if (!validIndex(index)) {
            finished();
            return;
        }
        const auto position = static_cast<std::size_t>(index);
        const QueryItem item = templates_.queryItems()[position];
        log("Действие: " + std::to_string(index + 1));
        // The window the menu was opened over, else the one the hotkey was
        // pressed in.
        std::optional<platform::RunningApp> target = previousApp_ ? previousApp_ : front;
        startTransform(item.body, displayTitle(item, position), std::move(target),
                       std::move(finished));
    });
}

void TransformPipeline::performTransform(const std::string& query, const std::string& menuTitle) {
    supersede();
    steps_.run([this, query, menuTitle](platform::Done finished) {
        startTransform(query, menuTitle, desktop_.frontmostApplication(), std::move(finished));
    });
}

// --- capture and request

void TransformPipeline::startTransform(const std::string& query, const std::string& menuTitle,
                                       std::optional<platform::RunningApp> target,
                                       platform::Done finished) {
    TransformClock clock;
    clock.start = desktop_.now();
    clock.generation = generation_;
    log("Старт: выбран пункт меню «" + menuTitle + "» (t=0мс)");
    // The answer goes where the text came from; copying uses the same keys.
    pasteKeys_ = keysOf(target);
    target_.set(std::move(target));
    targetGone_ = false;
    // Shown from the event loop, while the target copies: the copy does not
    // wait for the window.
    QMetaObject::invokeMethod(
        this, [this] { spinner_.showSpinner(); }, Qt::QueuedConnection);
    log("Буфер: начальный счётчик изменений=" + std::to_string(desktop_.changeCount()) +
        stamp(clock));

    captureText(clock, [this, query, clock, finished](std::optional<std::string> text) {
        if (!text) {
            alert("Текст не взят: в окне ничего не выделено, или оно не скопировало выделение.");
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
    desktop_.activate(*previousApp_, [this, clock, done = std::move(done)](bool active) {
        if (!active) {
            // A copy now would go to whatever window has the focus.
            log("Ошибка: окно " + targetName() + " не активировалось, текст не взят" +
                stamp(clock));
            done(std::nullopt);
            return;
        }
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
            log("Буфер: скопировано символов=" + std::to_string(text ? characterCount(*text) : 0) +
                stamp(clock));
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
    // The last paste of a superseded transform is taken before the copy:
    // the target would paste the copied text instead.
    pasteboard_.waitForLastPaste([this, clock, done, take, copy = *keys.copy](bool) {
        copySelection(
            desktop_, copy, kCopyTimeoutMs, stillMeant(),
            [this, clock, done, take](CopyOutcome outcome) {
                if (outcome == CopyOutcome::NotTyped) {
                    log("Ошибка: окно " + targetName() + " не в фокусе, копирование отменено" +
                        stamp(clock));
                    done(std::nullopt);
                    return;
                }
                if (outcome == CopyOutcome::Unchanged) {
                    log("Ошибка: буфер не изменился после копирования" + stamp(clock));
                    done(std::nullopt);
                    return;
                }
                log("Буфер: после Cmd+C счётчик изменений=" +
                    std::to_string(desktop_.changeCount()) + stamp(clock));
                desktop_.readString(take("Ошибка: нет текста в буфере после копирования"));
            });
    });
}

void TransformPipeline::sendRequest(const std::string& prompt, const TransformClock& startClock,
                                    platform::Done finished) {
    if (!current(startClock)) {
        log("Запрос не отправлен: его заменил новый" + stamp(startClock));
        finished();
        return;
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
    supersede();
}

void TransformPipeline::setWaitingRequest(std::optional<std::string> token) {
    const bool wasInFlight = waitingRequestToken_.has_value();
    waitingRequestToken_ = std::move(token);
    if (wasInFlight != waitingRequestToken_.has_value()) {
        emit requestInFlightChanged(waitingRequestToken_.has_value());
    }
}

// --- the target window

std::function<bool()> TransformPipeline::stillMeant() {
    return
        [this, generation = generation_] { return generation == generation_ && target_.ready(); };
}

void TransformPipeline::awaitTarget(double deadline, std::function<void(bool)> done) {
    if (targetGone_) {
        desktop_.pause(0, [done = std::move(done)] { done(false); });
        return;
    }
    const auto left = static_cast<int>(std::max(0.0, (deadline - desktop_.now()) * 1000.0));
    if (!target_.ready()) {
        pasteboard_.targetLeft();
        log("Вставка: окно " + targetName() + " не в фокусе, ответ ждёт его до " +
            std::to_string((left + 999) / 1000) + " с");
    }
    target_.whenReady(left, [this, done = std::move(done)](PasteTarget::Wait outcome) {
        if (outcome == PasteTarget::Wait::Gone) {
            targetGone_ = true;
        }
        done(outcome == PasteTarget::Wait::Ready);
    });
}

void TransformPipeline::pasteIntoTarget(const std::string& text, const TransformClock& clock,
                                        double deadline, std::function<void(bool)> done) {
    awaitTarget(deadline, [this, text, clock, deadline, done = std::move(done)](bool ready) {
        if (!ready || !current(clock)) {
            done(false);
            return;
        }
        pasteboard_.pasteText(text, pasteKeys_, stillMeant(),
                              [this, text, clock, deadline, done](bool typed) {
                                  if (typed || pasteboard_.pasteLost() || !current(clock)) {
                                      done(typed);
                                      return;
                                  }
                                  // The focus left just before the key.
                                  pasteIntoTarget(text, clock, deadline, done);
                              });
    });
}

void TransformPipeline::pasteBatch(const std::string& batch, std::function<void(bool)> done) {
    if (targetGone_ || !target_.ready()) {
        holdUntilTargetIsBack();
        done(false);
        return;
    }
    pasteboard_.pasteText(batch, pasteKeys_, stillMeant(),
                          [this, done = std::move(done)](bool typed) {
                              if (!typed) {
                                  holdUntilTargetIsBack();
                              }
                              done(typed);
                          });
}

void TransformPipeline::holdUntilTargetIsBack() {
    pasteboard_.targetLeft();
    if (targetGone_ || target_.waiting() || pasteboard_.pasteLost()) {
        return;
    }
    log("Вставка: окно " + targetName() + " не в фокусе, части ответа ждут его");
    const std::uint64_t generation = generation_;
    target_.whenReady(-1, [this, generation](PasteTarget::Wait outcome) {
        if (generation != generation_ || outcome == PasteTarget::Wait::Cancelled) {
            return;
        }
        if (outcome == PasteTarget::Wait::Gone) {
            targetGone_ = true;
            log("Вставка: окно " + targetName() + " закрыто, части ответа не вставляются");
            return;
        }
        log("Вставка: окно " + targetName() + " снова в фокусе");
        steps_.run(
            [this](platform::Done finished) { streaming_.flushPendingDelta(std::move(finished)); });
    });
}

// --- answer

void TransformPipeline::returnToPreviousApp(const TransformClock& clock, const std::string& purpose,
                                            int pauseMs, platform::Done done) {
    if (!previousApp_) {
        done();
        return;
    }
    log("Фокус: " + purpose + stamp(clock));
    desktop_.activate(*previousApp_, [this, clock, pauseMs, done = std::move(done)](bool active) {
        if (!active) {
            // Not pasted until it has the focus: the pastes wait for it.
            log("Фокус: окно " + targetName() + " не активировалось" + stamp(clock));
        }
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
    log("Сеть: получен первый токен (" + networkStamp(clock) + ", текст=\"" +
        privateValue(textPreview(piece)) + "\")");
    waitingStreamText_ += piece;
    if (pasteKeys_.wholePaste) {
        // A terminal gets the answer whole, once it is complete.
        streaming_.receive(piece);
        finished();
        return;
    }
    returnToPreviousApp(clock, "возвращаюсь в приложение для потоковой вставки", 80,
                        [this, token, piece, finished] {
                            if (waitingRequestToken_ == token) {
                                streaming_.activate();
                                streaming_.receive(piece);
                            }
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
    const double deadline = desktop_.now() + kTargetReturnMs / 1000.0;
    endAnswer(token, clock, stream, result, deadline, std::move(finished));
}

void TransformPipeline::endAnswer(const std::string& token, const TransformClock& clock,
                                  bool stream, const ChatResult& result, double deadline,
                                  platform::Done finished) {
    const bool hasPieces = streaming_.active() && !streaming_.pendingDeltaBuffer().empty();
    const auto flushed = [this, token, clock, stream, result, deadline, finished] {
        if (!current(clock)) {
            finished();
            return;
        }
        if (streaming_.active() && !streaming_.pendingDeltaBuffer().empty() && !targetGone_ &&
            !pasteboard_.pasteLost()) {
            // The focus left before the last batch went in: wait again.
            endAnswer(token, clock, stream, result, deadline, finished);
            return;
        }
        if (!result.ok()) {
            pasteError(userFacingNetworkErrorText(result.error()), clock, deadline, finished);
            return;
        }
        const std::string& answer = result.text();
        if (answer.empty()) {
            log("Ошибка: ответ пустой" + stamp(clock));
            alert("Ответ пустой: модель ничего не вернула.");
            spinner_.hideSpinner();
            finished();
            return;
        }
        log("Сеть: ответ получен, превью=\"" + privateValue(textPreview(answer)) + "\" (" +
            networkStamp(clock) + ")");
        if (targetGone_) {
            leaveAnswerOnClipboard(answer, "окно " + targetName() + " закрыто", clock, finished);
            return;
        }
        if (streaming_.streamedPasteCharCount() > 0) {
            finishAnswer(answer, clock, stream, finished);
            return;
        }
        pasteWholeAnswer(answer, clock, stream, deadline, finished);
    };
    if (!hasPieces) {
        streaming_.flushPendingDelta(flushed);
        return;
    }
    // The pieces still gathered go in once the window has the focus.
    awaitTarget(deadline, [this, clock, result, flushed, finished](bool ready) {
        if (!current(clock)) {
            finished();
            return;
        }
        if (!ready) {
            abandonAnswer(result, clock, finished);
            return;
        }
        streaming_.flushPendingDelta(flushed);
    });
}

void TransformPipeline::abandonAnswer(const ChatResult& result, const TransformClock& clock,
                                      platform::Done finished) {
    const std::string why =
        "окно " + targetName() + (targetGone_ ? " закрыто" : " не вернулось в фокус");
    if (result.ok()) {
        leaveAnswerOnClipboard(result.text(), why, clock, finished);
        return;
    }
    const std::string text = userFacingNetworkErrorText(result.error());
    log("Ошибка сети: " + text + stamp(clock));
    pasteboard_.writePasteboard(text, [this, text, finished] {
        alert("Ошибка: " + text);
        spinner_.hideSpinner();
        finished();
    });
}

void TransformPipeline::pasteError(const std::string& text, const TransformClock& clock,
                                   double deadline, platform::Done finished) {
    log("Ошибка сети: " + text + stamp(clock));
    returnToPreviousApp(clock, "возвращаюсь в приложение для вставки ошибки", 80,
                        [this, text, clock, deadline, finished] {
                            pasteIntoTarget(text, clock, deadline,
                                            [this, text, clock, finished](bool pasted) {
                                                if (!current(clock)) {
                                                    finished();
                                                    return;
                                                }
                                                const auto end = [this, text, finished] {
                                                    alert("Ошибка: " + text);
                                                    spinner_.hideSpinner();
                                                    finished();
                                                };
                                                // Not pasted: left for the user to read.
                                                if (!pasted) {
                                                    pasteboard_.writePasteboard(text, end);
                                                } else {
                                                    end();
                                                }
                                            });
                        });
}

void TransformPipeline::pasteWholeAnswer(const std::string& answer, const TransformClock& clock,
                                         bool stream, double deadline, platform::Done finished) {
    returnToPreviousApp(
        clock, "возвращаюсь в приложение для вставки полного ответа", 80,
        [this, answer, clock, stream, deadline, finished] {
            pasteIntoTarget(
                answer, clock, deadline, [this, answer, clock, stream, finished](bool pasted) {
                    if (!current(clock)) {
                        finished();
                        return;
                    }
                    if (!pasted) {
                        leaveAnswerOnClipboard(
                            answer,
                            targetGone_ ? "окно " + targetName() + " закрыто"
                                        : "окно " + targetName() + " не вернулось в фокус",
                            clock, finished);
                        return;
                    }
                    streaming_.recordWholePaste(characterCount(answer));
                    finishAnswer(answer, clock, stream, finished);
                });
        });
}

void TransformPipeline::finishAnswer(const std::string& answer, const TransformClock& clock,
                                     bool stream, platform::Done finished) {
    waitingStreamText_.clear();
    pasteboard_.waitForLastPaste([this, answer, clock, stream, finished](bool taken) {
        streaming_.stop();
        if (!current(clock)) {
            finished();
            return;
        }
        if (pasteboard_.hasUntaken()) {
            repasteUntaken(answer, clock, stream, finished);
            return;
        }
        if (!taken) {
            leaveAnswerOnClipboard(answer, "приложение не приняло вставку", clock, finished);
            return;
        }
        if (pasteKeys_.wholePaste && !target_.ready()) {
            // A terminal that asks before a paste of several lines took the
            // text and shows its question: the paste is the user's answer.
            log("Вставка: терминал спрашивает, вставлять ли текст" + stamp(clock));
            const double deadline = desktop_.now() + kTargetReturnMs / 1000.0;
            awaitTarget(deadline, [this, answer, clock, stream, finished](bool back) {
                if (!current(clock)) {
                    finished();
                    return;
                }
                if (!back) {
                    leaveAnswerOnClipboard(answer, "терминал не вернулся к вводу", clock, finished);
                    return;
                }
                completeAnswer(answer, clock, stream, finished);
            });
            return;
        }
        completeAnswer(answer, clock, stream, finished);
    });
}

// The last paste was typed as the focus left, and nothing of it went in:
// it goes in again once the window is back.
void TransformPipeline::repasteUntaken(const std::string& answer, const TransformClock& clock,
                                       bool stream, platform::Done finished) {
    const double deadline = desktop_.now() + kTargetReturnMs / 1000.0;
    pasteIntoTarget({}, clock, deadline, [this, answer, clock, stream, finished](bool pasted) {
        if (!current(clock)) {
            finished();
            return;
        }
        if (!pasted) {
            leaveAnswerOnClipboard(answer,
                                   targetGone_ ? "окно " + targetName() + " закрыто"
                                               : "окно " + targetName() + " не вернулось в фокус",
                                   clock, finished);
            return;
        }
        finishAnswer(answer, clock, stream, finished);
    });
}

void TransformPipeline::completeAnswer(const std::string& answer, const TransformClock& clock,
                                       bool stream, platform::Done finished) {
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
}

void TransformPipeline::leaveAnswerOnClipboard(const std::string& answer, const std::string& why,
                                               const TransformClock& clock,
                                               platform::Done finished) {
    streaming_.stop();
    log("Вставка: " + why + stamp(clock));
    pasteboard_.writePasteboard(answer, [this, why, clock, finished] {
        alert("Ответ не вставлен: " + why + ". Ответ в буфере обмена, вставьте его сами.");
        spinner_.hideSpinner();
        log("Готово: ответ не вставлен, он оставлен в буфере обмена" + stamp(clock));
        finished();
    });
}
