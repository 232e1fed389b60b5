#include "platform/text_transfer.h"

#include "core/log.h"

namespace platform {

TextTransfer::TextTransfer(Clipboard& clipboard, Keyboard& keyboard)
    : clipboard_(clipboard), keyboard_(keyboard) {}

TargetKeys TextTransfer::keysFor(const std::string& windowClass,
                                 const std::optional<nlohmann::json>& userList) const {
    TargetKeys keys = targetKeysFor(windowClass, userList);
    // Where every application's selection can be read as it is (Wayland
    // with data-control), no Copy keystroke is sent at all.
    if (clipboard_.readsSelectionWithoutCopy()) {
        keys.copy = std::nullopt;
    }
    return keys;
}

// --- taking the selection

void TextTransfer::takeSelection(const TargetKeys& keys, int timeoutMs,
                                 std::function<bool()> stillMeant,
                                 std::function<void(Selection)> done) {
    if (!keys.copy) {
        // The selection itself: a terminal without a copy key.
        clipboard_.readSelection([done = std::move(done)](std::optional<std::string> text) {
            done(Selection{CopyOutcome::Read, std::move(text), 0});
        });
        return;
    }
    copyWith(*keys.copy, timeoutMs, std::move(stillMeant), std::move(done));
}

void TextTransfer::copyWith(TargetKeys::Stroke copy, int timeoutMs,
                            std::function<bool()> stillMeant, std::function<void(Selection)> done) {
    const std::int64_t baseline = clipboard_.changeCount();
    log("Эмуляция копирования");
    keyboard_.postKeyIf(
        copy.keyCode, copy.flags, std::move(stillMeant),
        [this, baseline, timeoutMs, done = std::move(done)](bool typed) mutable {
            if (!typed) {
                done(Selection{CopyOutcome::NotTyped, std::nullopt, 0});
                return;
            }
            waitForChange(baseline, timeoutMs, [this, done = std::move(done)](bool changed) {
                if (!changed) {
                    done(Selection{CopyOutcome::Unchanged, std::nullopt, 0});
                    return;
                }
                const std::int64_t count = clipboard_.changeCount();
                clipboard_.readString([done, count](std::optional<std::string> text) {
                    done(Selection{CopyOutcome::Changed, std::move(text), count});
                });
            });
        });
}

void TextTransfer::waitForChange(std::int64_t baseline, int timeoutMs,
                                 std::function<void(bool)> done) {
    log("Ожидание изменения буфера обмена");
    clipboard_.waitForChange(baseline, timeoutMs, [done = std::move(done)](bool changed) {
        if (!changed) {
            log("Ожидание изменения буфера обмена: таймаут");
        }
        done(changed);
    });
}

// --- putting text in

void TextTransfer::reset() {
    pasteLost_ = false;
    lastPasted_.clear();
    lastStillMeant_ = nullptr;
    targetLeftSincePaste_ = false;
    untaken_.clear();
}

void TextTransfer::waitForLastPaste(std::function<void(bool)> done) {
    if (!pasteAwaitingFetch_) {
        done(!pasteLost_);
        return;
    }
    clipboard_.waitUntilPasteTaken(fetchesPerPaste_, kPasteFetchTimeoutMs,
                                   [this, done = std::move(done)](bool taken) {
                                       settleLastPaste(taken);
                                       done(!pasteLost_);
                                   });
}

void TextTransfer::settleLastPaste(bool taken) {
    pasteAwaitingFetch_ = false;
    const bool focusLeft =
        !lastPasted_.empty() && (targetLeftSincePaste_ || (lastStillMeant_ && !lastStillMeant_()));
    targetLeftSincePaste_ = false;
    if (!taken && !pasteLost_ && focusLeft) {
        // Nothing was fetched, so nothing went in anywhere.
        untaken_ = std::move(lastPasted_) + untaken_;
        log("Вставка: фокус ушёл до того, как приложение забрало текст, он будет вставлен "
            "снова");
    } else if (!taken && !pasteLost_) {
        pasteLost_ = true;
        logWarning("Вставка: приложение не забрало текст за " +
                   std::to_string(kPasteFetchTimeoutMs / 1000) + " с, вставка остановлена");
    }
    lastPasted_.clear();
    lastStillMeant_ = nullptr;
}

void TextTransfer::clearClipboard(Done done) {
    waitForLastPaste([this, done = std::move(done)](bool) { clipboard_.clearContents(done); });
}

void TextTransfer::writeClipboard(const std::string& text, Done done) {
    clearClipboard([this, text, done = std::move(done)] { clipboard_.setString(text, done); });
}

void TextTransfer::pasteText(const std::string& text, const TargetKeys& keys,
                             std::function<bool()> stillMeant, std::function<void(bool)> done) {
    waitForLastPaste(
        [this, text, keys, stillMeant = std::move(stillMeant), done = std::move(done)](bool) {
            if (pasteLost_) {
                done(false);
                return;
            }
            const std::string whole = untaken_ + text;
            clipboard_.clearContents([this, whole, keys, stillMeant, done] {
                if (!keys.pastesPrimary) {
                    typePaste(whole, keys, stillMeant, done);
                    return;
                }
                clipboard_.setSelectionString(whole, [this, whole, keys, stillMeant, done] {
                    typePaste(whole, keys, stillMeant, done);
                });
            });
        });
}

// The clipboard written, then the Paste stroke.
void TextTransfer::typePaste(const std::string& whole, const TargetKeys& keys,
                             std::function<bool()> stillMeant, std::function<void(bool)> done) {
    clipboard_.setString(whole, [this, whole, keys, stillMeant, done] {
        keyboard_.postKeyIf(keys.paste.keyCode, keys.paste.flags, stillMeant,
                            [this, whole, keys, stillMeant, done](bool typed) {
                                if (typed) {
                                    log("Эмуляция вставки");
                                    pasteAwaitingFetch_ = true;
                                    fetchesPerPaste_ = keys.fetchesPerPaste;
                                    lastPasted_ = whole;
                                    lastStillMeant_ = stillMeant;
                                    targetLeftSincePaste_ = false;
                                    untaken_.clear();
                                }
                                done(typed);
                            });
    });
}

}  // namespace platform
