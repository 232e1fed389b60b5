// A transform's second half: the answer pasted into its window, streamed
// or whole, or left on the clipboard when the window does not take it.
// Each function is one step of the transform it is given; the asynchronous
// ones continue by its stage, and a transform that a newer trigger
// superseded ends its step at the first check and touches nothing more.
#include "core/log.h"
#include "providers/chat_client.h"
#include "providers/error_texts.h"
#include "transform/text_measures.h"
#include "transform/transform_pipeline.h"

#include <algorithm>

// --- the target window

std::function<bool()> TransformPipeline::stillMeant(std::uint64_t generation) {
    return [this, generation] { return generation == generation_ && target_.ready(); };
}

void TransformPipeline::awaitTarget(const TransformPtr& t) {
    if (t->targetGone) {
        clock_.pause(0, [this, t] { onTargetWaitOver(t, false); });
        return;
    }
    const auto left = static_cast<int>(std::max(0.0, (t->deadline - clock_.now()) * 1000.0));
    if (!target_.ready()) {
        transfer_.targetLeft();
        log("Вставка: окно " + targetName() + " не в фокусе, ответ ждёт его до " +
            std::to_string((left + 999) / 1000) + " с");
    }
    target_.whenReady(left, [this, t](PasteTarget::Wait outcome) {
        if (outcome == PasteTarget::Wait::Gone) {
            t->targetGone = true;
        }
        onTargetWaitOver(t, outcome == PasteTarget::Wait::Ready);
    });
}

void TransformPipeline::onTargetWaitOver(const TransformPtr& t, bool ready) {
    switch (t->stage) {
        case Stage::endingPieces:
            onTargetBackForPieces(t, ready);
            return;
        case Stage::pastingError:
        case Stage::pastingAnswer:
        case Stage::repasting:
            onTargetReadyForPaste(t, ready);
            return;
        case Stage::confirming:
            onTerminalAnswered(t, ready);
            return;
        case Stage::capturing:
        case Stage::requesting:
        case Stage::streaming:
        case Stage::finishing:
        case Stage::done:
            // No stage but the ones above waits for the target.
            endStep(*t);
            return;
    }
}

const std::string& TransformPipeline::outgoingText(const Transform& t) const {
    static const std::string untaken;  // pasteText puts the untaken text in front
    if (t.stage == Stage::pastingError) {
        return t.errorText;
    }
    return t.stage == Stage::pastingAnswer ? t.answer() : untaken;
}

void TransformPipeline::pasteIntoTarget(const TransformPtr& t) {
    awaitTarget(t);
}

void TransformPipeline::onTargetReadyForPaste(const TransformPtr& t, bool ready) {
    if (!ready || !current(*t)) {
        onPasted(t, false);
        return;
    }
    transfer_.pasteText(outgoingText(*t), t->pasteKeys, stillMeant(t->generation),
                        [this, t](bool typed) { onPasteTyped(t, typed); });
}

void TransformPipeline::onPasteTyped(const TransformPtr& t, bool typed) {
    if (typed || transfer_.pasteLost() || !current(*t)) {
        onPasted(t, typed);
        return;
    }
    // The focus left just before the key.
    pasteIntoTarget(t);
}

void TransformPipeline::onPasted(const TransformPtr& t, bool pasted) {
    switch (t->stage) {
        case Stage::pastingError:
            onErrorPasted(t, pasted);
            return;
        case Stage::pastingAnswer:
            onWholeAnswerPasted(t, pasted);
            return;
        case Stage::repasting:
            onUntakenRepasted(t, pasted);
            return;
        default:
            // Only the stages above paste.
            endStep(*t);
            return;
    }
}

void TransformPipeline::pasteBatch(const std::string& batch, std::function<void(bool)> done) {
    // Streaming starts anew with every trigger: a batch is the current transform's.
    const TransformPtr t = current_;
    if (!t) {
        done(false);
        return;
    }
    if (t->targetGone || !target_.ready()) {
        holdUntilTargetIsBack(t);
        done(false);
        return;
    }
    transfer_.pasteText(batch, t->pasteKeys, stillMeant(t->generation),
                        [this, t, done = std::move(done)](bool typed) {
                            if (!typed) {
                                holdUntilTargetIsBack(t);
                            }
                            done(typed);
                        });
}

void TransformPipeline::holdUntilTargetIsBack(const TransformPtr& t) {
    transfer_.targetLeft();
    if (t->targetGone || target_.waiting() || transfer_.pasteLost()) {
        return;
    }
    log("Вставка: окно " + targetName() + " не в фокусе, части ответа ждут его");
    target_.whenReady(-1,
                      [this, t](PasteTarget::Wait outcome) { onTargetBackForBatches(t, outcome); });
}

void TransformPipeline::onTargetBackForBatches(const TransformPtr& t, PasteTarget::Wait outcome) {
    if (!current(*t) || outcome == PasteTarget::Wait::Cancelled) {
        return;
    }
    if (outcome == PasteTarget::Wait::Gone) {
        t->targetGone = true;
        logWarning("Вставка: окно " + targetName() + " закрыто, части ответа не вставляются");
        return;
    }
    log("Вставка: окно " + targetName() + " снова в фокусе");
    steps_.run(
        [this](platform::Done finished) { streaming_.flushPendingDelta(std::move(finished)); });
}

// --- answer

void TransformPipeline::returnToPreviousApp(const TransformPtr& t, const std::string& purpose) {
    if (!previousApp_) {
        onReturned(t);
        return;
    }
    log("Фокус: " + purpose + stamp(*t));
    applications_.activate(*previousApp_, [this, t](bool active) { onReturnActivated(t, active); });
}

void TransformPipeline::onReturnActivated(const TransformPtr& t, bool active) {
    if (!active) {
        // Not pasted until it has the focus: the pastes wait for it.
        logWarning("Фокус: окно " + targetName() + " не активировалось" + stamp(*t));
    }
    clock_.pause(80, [this, t] { onReturned(t); });
}

void TransformPipeline::onReturned(const TransformPtr& t) {
    switch (t->stage) {
        case Stage::streaming:
            startStreamingPaste(t);
            return;
        case Stage::pastingError:
        case Stage::pastingAnswer:
            pasteIntoTarget(t);
            return;
        default:
            // Only the stages above return to the window.
            endStep(*t);
            return;
    }
}

void TransformPipeline::receiveDelta(const TransformPtr& t, const std::string& piece) {
    if (!current(*t) || !t->awaitingAnswer()) {
        endStep(*t);
        return;
    }
    if (!t->streamed.empty()) {
        t->streamed += piece;
        streaming_.receive(piece);
        endStep(*t);
        return;
    }
    log("Сеть: получен первый токен (" + networkStamp(*t) + ", текст=\"" +
        privateValue(textPreview(piece)) + "\")");
    t->streamed += piece;
    setStage(*t, Stage::streaming);
    if (t->pasteKeys.wholePaste) {
        // A terminal gets the answer whole, once it is complete.
        streaming_.receive(piece);
        endStep(*t);
        return;
    }
    returnToPreviousApp(t, "возвращаюсь в приложение для потоковой вставки");
}

void TransformPipeline::startStreamingPaste(const TransformPtr& t) {
    if (current(*t) && t->awaitingAnswer()) {
        streaming_.activate();
        // The first piece is all that came so far: later ones wait for their
        // own steps, behind this one.
        streaming_.receive(t->streamed);
    }
    endStep(*t);
}

void TransformPipeline::completeTransform(const TransformPtr& t) {
    if (!current(*t) || !t->awaitingAnswer()) {
        endStep(*t);
        return;
    }
    setStage(*t, Stage::endingPieces);
    t->request.reset();
    log("Сеть: ответ завершён (" + networkStamp(*t) + ")");
    t->deadline = clock_.now() + kTargetReturnMs / 1000.0;
    endAnswer(t);
}

void TransformPipeline::endAnswer(const TransformPtr& t) {
    const bool hasPieces = streaming_.active() && !streaming_.pendingDeltaBuffer().empty();
    if (!hasPieces) {
        streaming_.flushPendingDelta([this, t] { onPiecesFlushed(t); });
        return;
    }
    // The pieces still gathered go in once the window has the focus.
    awaitTarget(t);
}

void TransformPipeline::onTargetBackForPieces(const TransformPtr& t, bool ready) {
    if (!carriesOn(*t)) {
        return;
    }
    if (!ready) {
        abandonAnswer(t);
        return;
    }
    streaming_.flushPendingDelta([this, t] { onPiecesFlushed(t); });
}

void TransformPipeline::onPiecesFlushed(const TransformPtr& t) {
    if (!carriesOn(*t)) {
        return;
    }
    if (streaming_.active() && !streaming_.pendingDeltaBuffer().empty() && !t->targetGone &&
        !transfer_.pasteLost()) {
        // The focus left before the last batch went in: wait again.
        endAnswer(t);
        return;
    }
    if (!t->result->ok()) {
        pasteError(t);
        return;
    }
    const std::string& answer = t->answer();
    if (answer.empty()) {
        logError("Ошибка: ответ пустой" + stamp(*t));
        alert("Ответ пустой: модель ничего не вернула.");
        spinner_.hideSpinner();
        setStage(*t, Stage::done);
        endStep(*t);
        return;
    }
    log("Сеть: ответ получен, превью=\"" + privateValue(textPreview(answer)) + "\" (" +
        networkStamp(*t) + ")");
    if (t->targetGone) {
        leaveAnswerOnClipboard(t, "окно " + targetName() + " закрыто");
        return;
    }
    if (streaming_.streamedPasteCharCount() > 0) {
        finishAnswer(t);
        return;
    }
    pasteWholeAnswer(t);
}

std::string TransformPipeline::whyNotReturned(const Transform& t) const {
    return "окно " + targetName() + (t.targetGone ? " закрыто" : " не вернулось в фокус");
}

void TransformPipeline::abandonAnswer(const TransformPtr& t) {
    if (t->result->ok()) {
        leaveAnswerOnClipboard(t, whyNotReturned(*t));
        return;
    }
    t->errorText = userFacingNetworkErrorText(t->result->error());
    logError("Ошибка сети: " + t->errorText + stamp(*t));
    transfer_.writeClipboard(t->errorText, [this, t] { endWithError(t); });
}

void TransformPipeline::pasteError(const TransformPtr& t) {
    t->errorText = userFacingNetworkErrorText(t->result->error());
    logError("Ошибка сети: " + t->errorText + stamp(*t));
    setStage(*t, Stage::pastingError);
    returnToPreviousApp(t, "возвращаюсь в приложение для вставки ошибки");
}

void TransformPipeline::onErrorPasted(const TransformPtr& t, bool pasted) {
    if (!carriesOn(*t)) {
        return;
    }
    // Not pasted: left for the user to read.
    if (!pasted) {
        transfer_.writeClipboard(t->errorText, [this, t] { endWithError(t); });
        return;
    }
    endWithError(t);
}

void TransformPipeline::endWithError(const TransformPtr& t) {
    alert("Ошибка: " + t->errorText);
    spinner_.hideSpinner();
    setStage(*t, Stage::done);
    endStep(*t);
}

void TransformPipeline::pasteWholeAnswer(const TransformPtr& t) {
    setStage(*t, Stage::pastingAnswer);
    returnToPreviousApp(t, "возвращаюсь в приложение для вставки полного ответа");
}

void TransformPipeline::onWholeAnswerPasted(const TransformPtr& t, bool pasted) {
    if (!carriesOn(*t)) {
        return;
    }
    if (!pasted) {
        leaveAnswerOnClipboard(t, whyNotReturned(*t));
        return;
    }
    streaming_.recordWholePaste(characterCount(t->answer()));
    finishAnswer(t);
}

void TransformPipeline::finishAnswer(const TransformPtr& t) {
    setStage(*t, Stage::finishing);
    t->streamed.clear();
    transfer_.waitForLastPaste([this, t](bool taken) { onLastPasteTaken(t, taken); });
}

void TransformPipeline::onLastPasteTaken(const TransformPtr& t, bool taken) {
    streaming_.stop();
    if (!carriesOn(*t)) {
        return;
    }
    if (transfer_.hasUntaken()) {
        repasteUntaken(t);
        return;
    }
    if (!taken) {
        leaveAnswerOnClipboard(t, "приложение не приняло вставку");
        return;
    }
    if (t->pasteKeys.wholePaste && !target_.ready()) {
        // A terminal that asks before a paste of several lines took the
        // text and shows its question: the paste is the user's answer.
        log("Вставка: терминал спрашивает, вставлять ли текст" + stamp(*t));
        t->deadline = clock_.now() + kTargetReturnMs / 1000.0;
        setStage(*t, Stage::confirming);
        awaitTarget(t);
        return;
    }
    completeAnswer(t);
}

void TransformPipeline::onTerminalAnswered(const TransformPtr& t, bool back) {
    if (!carriesOn(*t)) {
        return;
    }
    if (!back) {
        leaveAnswerOnClipboard(t, "терминал не вернулся к вводу");
        return;
    }
    completeAnswer(t);
}

// The last paste was typed as the focus left, and nothing of it went in:
// it goes in again once the window is back.
void TransformPipeline::repasteUntaken(const TransformPtr& t) {
    t->deadline = clock_.now() + kTargetReturnMs / 1000.0;
    setStage(*t, Stage::repasting);
    pasteIntoTarget(t);
}

void TransformPipeline::onUntakenRepasted(const TransformPtr& t, bool pasted) {
    if (!carriesOn(*t)) {
        return;
    }
    if (!pasted) {
        leaveAnswerOnClipboard(t, whyNotReturned(*t));
        return;
    }
    finishAnswer(t);
}

void TransformPipeline::completeAnswer(const TransformPtr& t) {
    // The clipboard ends up holding the whole answer. When it holds
    // exactly that already (the answer was pasted whole), writing it
    // again would only take the clipboard from under the target.
    transfer_.readClipboard(
        [this, t](std::optional<std::string> held) { keepAnswerOnClipboard(t, held); });
}

void TransformPipeline::keepAnswerOnClipboard(const TransformPtr& t,
                                              const std::optional<std::string>& held) {
    if (held == t->answer()) {
        onAnswerPasted(t);
        return;
    }
    transfer_.writeClipboard(t->answer(), [this, t] { onAnswerPasted(t); });
}

void TransformPipeline::onAnswerPasted(const TransformPtr& t) {
    spinner_.hideSpinner();
    log(std::string("Готово: ответ вставлен ") + (t->stream ? "потоково" : "целиком") + stamp(*t));
    setStage(*t, Stage::done);
    endStep(*t);
}

void TransformPipeline::leaveAnswerOnClipboard(const TransformPtr& t, std::string why) {
    streaming_.stop();
    t->whyNotPasted = std::move(why);
    logWarning("Вставка: " + t->whyNotPasted + stamp(*t));
    transfer_.writeClipboard(t->answer(), [this, t] { onAnswerLeft(t); });
}

void TransformPipeline::onAnswerLeft(const TransformPtr& t) {
    alert("Ответ не вставлен: " + t->whyNotPasted + ". Ответ в буфере обмена, вставьте его сами.");
    spinner_.hideSpinner();
    logWarning("Готово: ответ не вставлен, он оставлен в буфере обмена" + stamp(*t));
    setStage(*t, Stage::done);
    endStep(*t);
}
