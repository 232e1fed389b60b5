// A transform's first half: the text taken from its window, the prompt
// built and the request sent.
#include "core/log.h"
#include "core/settings_keys.h"
#include "providers/chat_client.h"
#include "transform/text_measures.h"
#include "transform/transform_pipeline.h"

#include <QString>
#include <QUuid>

namespace {

// The template's body, trimmed, above the untouched text.
std::string prompt(const Transform& t) {
    const std::string body = QString::fromStdString(t.query).trimmed().toStdString();
    return body.empty() ? *t.text : body + " ↓\n" + *t.text;
}

}  // namespace

// --- capture and request

void TransformPipeline::startTransform(const std::string& query, const std::string& menuTitle,
                                       std::optional<platform::RunningApp> target,
                                       platform::Done finished) {
    auto t = std::make_shared<Transform>();
    t->start = clock_.now();
    t->generation = generation_;
    t->query = query;
    t->menuTitle = menuTitle;
    t->finished = std::move(finished);
    current_ = t;
    log("Старт: выбран пункт меню «" + menuTitle + "» (t=0мс)");
    // The answer goes where the text came from; copying uses the same keys.
    t->pasteKeys = keysOf(target);
    t->target = target;
    target_.set(std::move(target));
    // Shown from the event loop, while the target copies: the copy does not
    // wait for the window.
    QMetaObject::invokeMethod(
        this, [this] { spinner_.showSpinner(); }, Qt::QueuedConnection);
    log("Буфер: начальный счётчик изменений=" + std::to_string(transfer_.changeCount()) +
        stamp(*t));
    captureText(t);
}

void TransformPipeline::captureText(const TransformPtr& t) {
    if (preCopiedText_ && !preCopiedText_->empty()) {
        t->text = std::move(*preCopiedText_);
        preCopiedText_.reset();
        log("Буфер: использую текст, скопированный при открытии меню (символов=" +
            std::to_string(characterCount(*t->text)) + ")" + stamp(*t));
        onTextCaptured(t);
        return;
    }
    if (!previousApp_) {
        copyFromFrontmost(t);
        return;
    }
    const std::string identifier =
        previousApp_->identifier.empty() ? "неизвестно" : previousApp_->identifier;
    log("Фокус: активирую предыдущее приложение " + identifier + stamp(*t));
    applications_.activate(*previousApp_,
                           [this, t](bool active) { onPreviousAppActivated(t, active); });
}

void TransformPipeline::onPreviousAppActivated(const TransformPtr& t, bool active) {
    if (!active) {
        // A copy now would go to whatever window has the focus.
        logError("Ошибка: окно " + targetName() + " не активировалось, текст не взят" + stamp(*t));
        onTextCaptured(t);
        return;
    }
    clock_.pause(200, [this, t] {
        log("Фокус: пауза 200мс после активации" + stamp(*t));
        copyFromFrontmost(t);
    });
}

void TransformPipeline::copyFromFrontmost(const TransformPtr& t) {
    if (!t->pasteKeys.copy) {
        log("Буфер: беру выделенный текст без копирования" + stamp(*t));
        takeSelection(t);
        return;
    }
    // The last paste of a superseded transform is taken before the copy:
    // the target would paste the copied text instead.
    transfer_.waitForLastPaste([this, t](bool) { takeSelection(t); });
}

void TransformPipeline::takeSelection(const TransformPtr& t) {
    // The window copied from is the one the answer goes to (re-activated
    // when it was the menu's): its keys were looked up at the start. A
    // capture that a newer trigger superseded still finishes its copy (that
    // trigger's steps wait for it): the keys are meant while no trigger
    // comes after this moment.
    transfer_.takeSelection(t->pasteKeys, kCopyTimeoutMs, stillMeant(generation_),
                            [this, t](platform::TextTransfer::Selection taken) {
                                onSelectionTaken(t, std::move(taken));
                            });
}

void TransformPipeline::onSelectionTaken(const TransformPtr& t,
                                         platform::TextTransfer::Selection taken) {
    using Outcome = platform::TextTransfer::CopyOutcome;
    switch (taken.outcome) {
        case Outcome::Read:
            acceptCopied(t, std::move(taken.text), "Ошибка: нет выделенного текста");
            return;
        case Outcome::NotTyped:
            logError("Ошибка: окно " + targetName() + " не в фокусе, копирование отменено" +
                     stamp(*t));
            onTextCaptured(t);
            return;
        case Outcome::Unchanged:
            logError("Ошибка: буфер не изменился после копирования" + stamp(*t));
            onTextCaptured(t);
            return;
        case Outcome::Changed:
            log("Буфер: после Cmd+C счётчик изменений=" + std::to_string(taken.changeCount) +
                stamp(*t));
            acceptCopied(t, std::move(taken.text), "Ошибка: нет текста в буфере после копирования");
            return;
    }
}

void TransformPipeline::acceptCopied(const TransformPtr& t, std::optional<std::string> text,
                                     const char* missing) {
    log("Буфер: скопировано символов=" + std::to_string(text ? characterCount(*text) : 0) +
        stamp(*t));
    if (!text || text->empty()) {
        logError(missing + stamp(*t));
    } else {
        t->text = std::move(text);
    }
    onTextCaptured(t);
}

void TransformPipeline::onTextCaptured(const TransformPtr& t) {
    if (!t->text) {
        alert("Текст не взят: в окне ничего не выделено, или оно не скопировало выделение.");
        spinner_.hideSpinner();
        endStep(*t);
        return;
    }
    log("Запрос: сформирован промпт (длина текста=" + std::to_string(characterCount(*t->text)) +
        ")" + stamp(*t));
    transfer_.clearClipboard([this, t] {
        log("Буфер: очищен перед ожиданием ответа" + stamp(*t));
        sendRequest(t);
    });
}

void TransformPipeline::sendRequest(const TransformPtr& t) {
    if (!current(*t)) {
        log("Запрос не отправлен: его заменил новый" + stamp(*t));
        endStep(*t);
        return;
    }
    setStage(*t, Stage::requesting);
    t->streamed.clear();
    streaming_.reset();
    transfer_.reset();

    t->sent = clock_.now();
    log("Сеть: отправка запроса" + stamp(*t));
    t->stream = settings::read(defaults_, settings::streamingPaste);

    // The network's callbacks reach the transform while it is in flight:
    // the request it holds would keep it alive through them.
    const std::weak_ptr<Transform> weak = t;
    DeltaCallback onDelta;
    if (t->stream) {
        onDelta = [this, weak](const std::string& piece) {
            if (const TransformPtr t = weak.lock()) {
                queuePiece(t, piece);
            }
        };
    }
    auto completion = [this, weak](const ChatResult& result) {
        if (const TransformPtr t = weak.lock()) {
            queueCompletion(t, result);
        }
    };
    t->request = chat_.sendToOpenAI(prompt(*t), std::nullopt, t->stream, this, std::move(onDelta),
                                    std::move(completion));
    endStep(*t);
}

// Pieces that arrive while their step waits behind a slow paste join that
// step: one queued step per piece would hold many times the answer's size.
// The first piece keeps a step of its own (it is logged).
void TransformPipeline::queuePiece(const TransformPtr& t, const std::string& piece) {
    if (t->lastBatchJoinable) {
        t->pieceBatches.back() += piece;
        return;
    }
    t->pieceBatches.push_back(piece);
    t->lastBatchJoinable = t->firstPieceQueued;
    t->firstPieceQueued = true;
    steps_.run([this, t](platform::Done finished) {
        t->finished = std::move(finished);
        std::string batch = std::move(t->pieceBatches.front());
        t->pieceBatches.pop_front();
        if (t->pieceBatches.empty()) {
            t->lastBatchJoinable = false;
        }
        receiveDelta(t, batch);
    });
}

void TransformPipeline::queueCompletion(const TransformPtr& t, const ChatResult& result) {
    t->result = result;
    steps_.run([this, t](platform::Done finished) {
        t->finished = std::move(finished);
        completeTransform(t);
    });
}

void TransformPipeline::cancelRequest() {
    if (!requestInFlight()) {
        return;
    }
    log("Запрос отменён пользователем");
    supersede();
}
