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

std::string trimmedBody(const std::string& query) {
    return QString::fromStdString(query).trimmed().toStdString();
}

}  // namespace

// --- capture and request

void TransformPipeline::startTransform(const std::string& query, const std::string& menuTitle,
                                       std::optional<platform::RunningApp> target,
                                       platform::Done finished) {
    TransformClock clock;
    clock.start = clock_.now();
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
    log("Буфер: начальный счётчик изменений=" + std::to_string(transfer_.changeCount()) +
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
        transfer_.clearClipboard([this, prompt = std::move(prompt), clock, finished] {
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
    applications_.activate(*previousApp_, [this, clock, done = std::move(done)](bool active) {
        if (!active) {
            // A copy now would go to whatever window has the focus.
            log("Ошибка: окно " + targetName() + " не активировалось, текст не взят" +
                stamp(clock));
            done(std::nullopt);
            return;
        }
        clock_.pause(200, [this, clock, done] {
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
    const auto copy = [this, clock, done, take] {
        transfer_.takeSelection(
            pasteKeys_, kCopyTimeoutMs, stillMeant(),
            [this, clock, done, take](platform::TextTransfer::Selection taken) {
                using Outcome = platform::TextTransfer::CopyOutcome;
                switch (taken.outcome) {
                    case Outcome::Read:
                        take("Ошибка: нет выделенного текста")(std::move(taken.text));
                        return;
                    case Outcome::NotTyped:
                        log("Ошибка: окно " + targetName() + " не в фокусе, копирование отменено" +
                            stamp(clock));
                        done(std::nullopt);
                        return;
                    case Outcome::Unchanged:
                        log("Ошибка: буфер не изменился после копирования" + stamp(clock));
                        done(std::nullopt);
                        return;
                    case Outcome::Changed:
                        log("Буфер: после Cmd+C счётчик изменений=" +
                            std::to_string(taken.changeCount) + stamp(clock));
                        take("Ошибка: нет текста в буфере после копирования")(
                            std::move(taken.text));
                        return;
                }
            });
    };
    if (!pasteKeys_.copy) {
        log("Буфер: беру выделенный текст без копирования" + stamp(clock));
        copy();
        return;
    }
    // The last paste of a superseded transform is taken before the copy:
    // the target would paste the copied text instead.
    transfer_.waitForLastPaste([copy](bool) { copy(); });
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
    transfer_.reset();

    TransformClock clock = startClock;
    clock.sent = clock_.now();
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
