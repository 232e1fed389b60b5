/*
 * Holds the dispatch side of TransformPipeline. showActionMenu, handleMenuItem, handleQueryAction
 * and performTransform each supersede the current transform at once, then queue a step on steps_.
 * Superseding raises generation_ and moves current_ out, so current() turns false for the older
 * transform, and its request is cancelled. Each step receives a Done callback, which endStep hands
 * back to the StepQueue; setStage announces a request going out or ending only when that actually
 * changes. The menu's early copy leaves previousApp_ and preCopiedText_, which a later hotkey may
 * discard.
 */
#include "transform/transform_pipeline.h"

#include "core/log.h"
#include "core/settings_keys.h"
#include "providers/chat_client.h"
#include "templates/template_list.h"

#include <QCoreApplication>
#include <QString>

#include <cmath>

namespace {

// Whole milliseconds from `since` to `now`, truncated toward zero.
std::string msSince(double since, double now) {
    // Seconds in, milliseconds out: since 2.0 and now 2.0509 give 50.9, truncated to "50".
    return std::to_string(static_cast<long long>(std::trunc((now - since) * 1000.0)));
}

}  // namespace

// Members are built in declaration order, so clock_ and steps_ exist before streaming_ receives
// them; streaming_ pastes each batch through pasteBatch.
TransformPipeline::TransformPipeline(Desktop desktop, SettingsStore& defaults,
                                     const TemplateList& templates, ChatClient& chat,
                                     QObject* parent)
    : QObject(parent),
      transfer_(desktop.transfer),
      applications_(desktop.applications),
      screens_(desktop.screens),
      feedback_(desktop.feedback),
      clock_(desktop.clock),
      defaults_(defaults),
      templates_(templates),
      chat_(chat),
      steps_(this),
      streaming_(clock_, steps_,
                 [this](const std::string& batch, std::function<void(bool)> done) {
                     pasteBatch(batch, std::move(done));
                 }),
      spinner_(screens_),
      target_(applications_, clock_) {}

// Only the latest transform can still hold a request; superseded ones had theirs cancelled and
// reset in supersede.
TransformPipeline::~TransformPipeline() {
    if (current_ && current_->request) {
        current_->request->cancel();
    }
}

std::string TransformPipeline::stamp(const Transform& t) {
    return " (t=" + msSince(t.start, clock_.now()) + "мс)";
}

std::string TransformPipeline::networkStamp(const Transform& t) {
    const double now = clock_.now();
    return "t=" + msSince(t.start, now) + "мс, от запроса=" + msSince(t.sent, now) + "мс";
}

// The static empty string gives a lasting reference when no transform exists.
const std::string& TransformPipeline::streamedText() const {
    static const std::string none;
    return current_ ? current_->streamed : none;
}

std::string TransformPipeline::targetName() const {
    const auto& window = target_.window();
    return window && !window->identifier.empty() ? window->identifier : "неизвестно";
}

void TransformPipeline::alert(const std::string& what) {
    feedback_.beep();
    emit userAlerted(what);
}

// --- dispatch

platform::TargetKeys TransformPipeline::keysOf(
    const std::optional<platform::RunningApp>& app) const {
    // Without an application the keys are looked up for an empty identifier; the windowKeys
    // setting is read on every call.
    return transfer_.keysFor(app ? app->identifier : std::string(),
                             settings::read(defaults_, settings::windowKeys));
}

void TransformPipeline::supersede() {
    // Read before current_ is moved out, since afterwards requestInFlight() is always false.
    const bool wasInFlight = requestInFlight();
    ++generation_;
    target_.cancel();
    spinner_.hideSpinner();
    // Its late pieces and completion find it no longer current: they change nothing.
    const TransformPtr superseded = std::move(current_);
    if (superseded && superseded->request) {
        superseded->request->cancel();
        superseded->request.reset();
    }
    // The signal fires only when a request had been in flight, so listeners see no repeated false.
    if (wasInFlight) {
        emit requestInFlightChanged(false);
    }
    streaming_.reset();
}

void TransformPipeline::setStage(Transform& t, Stage stage) {
    // The flag is compared before and after the change: a move into awaiting the answer emits
    // true, a move out emits false, and a superseded transform emits nothing.
    const bool wasInFlight = current(t) && t.awaitingAnswer();
    t.stage = stage;
    const bool inFlight = current(t) && t.awaitingAnswer();
    if (wasInFlight != inFlight) {
        emit requestInFlightChanged(inFlight);
    }
}

void TransformPipeline::endStep(Transform& t) {
    // Taking finished out and nulling it first means a second endStep for the same step calls
    // nothing.
    platform::Done finished = std::move(t.finished);
    t.finished = nullptr;
    if (finished) {
        finished();
    }
}

bool TransformPipeline::carriesOn(Transform& t) {
    if (current(t)) {
        return true;
    }
    endStep(t);
    return false;
}

void TransformPipeline::showActionMenu() {
    supersede();
    steps_.run([this](platform::Done finished) {
        log("Показ меню действий");
        // The frontmost application is read when the step runs, not when the hotkey arrived.
        previousApp_ = applications_.frontmostApplication();
        const auto opened = [this, finished](std::optional<std::string> text) {
            // Empty text is kept as nullopt, so captureText copies again later instead of using
            // it.
            preCopiedText_ = (text && !text->empty()) ? std::move(text) : std::nullopt;
            applications_.activateSelf();
            emit actionMenuRequested(screens_.pointerLocation());
            finished();
        };
        const platform::TargetKeys keys = keysOf(previousApp_);
        const auto take = [this, keys, opened] {
            // The predicate always allows the keystroke here: this copy belongs to the menu, not
            // to a transform that could be superseded.
            transfer_.takeSelection(
                keys, kCopyTimeoutMs, [] { return true; },
                [this, opened](platform::TextTransfer::Selection taken) {
                    // An Unchanged copy falls back to whatever the clipboard already holds, so the
                    // menu still opens with that text.
                    if (taken.outcome != platform::TextTransfer::CopyOutcome::Unchanged) {
                        opened(std::move(taken.text));
                        return;
                    }
                    log("Буфер: копирование не сработало при открытии меню, оставляю исходный "
                        "буфер");
                    transfer_.readClipboard(opened);
                });
        };
        if (!keys.copy) {
            log("Буфер: беру выделенный текст без копирования");
            take();
            return;
        }
        // The last paste of the transform before is taken first: a copy now
        // would make it paste the copied text.
        transfer_.waitForLastPaste([take](bool) { take(); });
    });
}

void TransformPipeline::handleMenuItem(long long index) {
    runQuery(index, std::nullopt, /*fromMenu=*/true);
}

void TransformPipeline::handleQueryAction(long long index) {
    // The window the user is in when pressing the hotkey, not later.
    runQuery(index, applications_.frontmostApplication(), /*fromMenu=*/false);
}

bool TransformPipeline::validIndex(long long index) const {
    // A negative index is rejected before the cast, which would otherwise turn -1 into a huge
    // unsigned value.
    return index >= 0 && static_cast<unsigned long long>(index) < templates_.queryItems().size();
}

void TransformPipeline::forgetMenuTargetUnlessActive(
    const std::optional<platform::RunningApp>& front) {
    if (!previousApp_) {
        return;
    }
    // One of QuilloAI's own windows in front (the menu's owner) is no other window.
    const bool self = front && front->processId == QCoreApplication::applicationPid();
    // The remembered target is kept when QuilloAI's own process is in front, or when the front
    // window is the same one; no front application or a different window clears both the target
    // and its text.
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
        // Checked again because the template list may change while this step waits in the queue.
        if (!validIndex(index)) {
            finished();
            return;
        }
        const auto position = static_cast<std::size_t>(index);
        const QueryItem item = templates_.queryItems()[position];
        // The log number is one-based: index 0 logs "Действие: 1".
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
        // The frontmost application is taken when the step starts, after earlier steps finished.
        startTransform(query, menuTitle, applications_.frontmostApplication(), std::move(finished));
    });
}
