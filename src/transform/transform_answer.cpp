// A transform's second half: the answer pasted into its window, streamed
// or whole, or left on the clipboard when the window does not take it.
#include "core/log.h"
#include "providers/chat_client.h"
#include "providers/error_texts.h"
#include "transform/text_measures.h"
#include "transform/transform_pipeline.h"

#include <algorithm>

// --- the target window

std::function<bool()> TransformPipeline::stillMeant() {
    return
        [this, generation = generation_] { return generation == generation_ && target_.ready(); };
}

void TransformPipeline::awaitTarget(double deadline, std::function<void(bool)> done) {
    if (targetGone_) {
        clock_.pause(0, [done = std::move(done)] { done(false); });
        return;
    }
    const auto left = static_cast<int>(std::max(0.0, (deadline - clock_.now()) * 1000.0));
    if (!target_.ready()) {
        transfer_.targetLeft();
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
        transfer_.pasteText(text, pasteKeys_, stillMeant(),
                            [this, text, clock, deadline, done](bool typed) {
                                if (typed || transfer_.pasteLost() || !current(clock)) {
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
    transfer_.pasteText(batch, pasteKeys_, stillMeant(),
                        [this, done = std::move(done)](bool typed) {
                            if (!typed) {
                                holdUntilTargetIsBack();
                            }
                            done(typed);
                        });
}

void TransformPipeline::holdUntilTargetIsBack() {
    transfer_.targetLeft();
    if (targetGone_ || target_.waiting() || transfer_.pasteLost()) {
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
    applications_.activate(
        *previousApp_, [this, clock, pauseMs, done = std::move(done)](bool active) {
            if (!active) {
                // Not pasted until it has the focus: the pastes wait for it.
                log("Фокус: окно " + targetName() + " не активировалось" + stamp(clock));
            }
            clock_.pause(pauseMs, done);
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
    const double deadline = clock_.now() + kTargetReturnMs / 1000.0;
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
            !transfer_.pasteLost()) {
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
    transfer_.writeClipboard(text, [this, text, finished] {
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
                                                    transfer_.writeClipboard(text, end);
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
    transfer_.waitForLastPaste([this, answer, clock, stream, finished](bool taken) {
        streaming_.stop();
        if (!current(clock)) {
            finished();
            return;
        }
        if (transfer_.hasUntaken()) {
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
            const double deadline = clock_.now() + kTargetReturnMs / 1000.0;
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
    const double deadline = clock_.now() + kTargetReturnMs / 1000.0;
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
    transfer_.readClipboard([this, answer, done](std::optional<std::string> held) {
        if (held == answer) {
            done();
        } else {
            transfer_.writeClipboard(answer, done);
        }
    });
}

void TransformPipeline::leaveAnswerOnClipboard(const std::string& answer, const std::string& why,
                                               const TransformClock& clock,
                                               platform::Done finished) {
    streaming_.stop();
    log("Вставка: " + why + stamp(clock));
    transfer_.writeClipboard(answer, [this, why, clock, finished] {
        alert("Ответ не вставлен: " + why + ". Ответ в буфере обмена, вставьте его сами.");
        spinner_.hideSpinner();
        log("Готово: ответ не вставлен, он оставлен в буфере обмена" + stamp(clock));
        finished();
    });
}
