/*
 * Drives the frontmost application through its clipboard. Copying posts the Copy keystroke and
 * waits for the clipboard's change count to move. Pasting posts the Paste keystroke and then
 * tracks whether the target really fetched the text. Every step is a callback chain on
 * DesktopServices. Pasteboard orders these chains by making each clipboard write wait for the
 * previous paste to be taken. pasteText records the pending paste, and waitForLastPaste later
 * decides whether it was taken, lost, or left untaken because the focus moved. Grapheme-based
 * counting and previews serve the log.
 */
#include "transform/keystrokes.h"

#include "core/log.h"

#include <QString>
#include <QTextBoundaryFinder>

void waitForPasteboardChange(platform::DesktopServices& desktop, std::int64_t baseline,
                             int timeoutMs, std::function<void(bool)> done) {
    log("Ожидание изменения буфера обмена");
    desktop.waitForChange(baseline, timeoutMs, [done = std::move(done)](bool changed) {
        if (!changed) {
            log("Ожидание изменения буфера обмена: таймаут");
        }
        done(changed);
    });
}

void copySelection(platform::DesktopServices& desktop, TargetKeys::Stroke copy, int timeoutMs,
                   std::function<void(bool)> done) {
    // The gate always allows the key, and both Unchanged and NotTyped become false.
    copySelection(
        desktop, copy, timeoutMs, [] { return true; },
        [done = std::move(done)](CopyOutcome outcome) { done(outcome == CopyOutcome::Changed); });
}

void copySelection(platform::DesktopServices& desktop, TargetKeys::Stroke copy, int timeoutMs,
                   std::function<bool()> stillMeant, std::function<void(CopyOutcome)> done) {
    // Reading the baseline before the key means a copy that lands before the callback runs still
    // counts as a change.
    const std::int64_t baseline = desktop.changeCount();
    log("Эмуляция копирования");
    desktop.postKeyIf(copy.keyCode, copy.flags, std::move(stillMeant),
                      [&desktop, baseline, timeoutMs, done = std::move(done)](bool typed) mutable {
                          if (!typed) {
                              done(CopyOutcome::NotTyped);
                              return;
                          }
                          waitForPasteboardChange(
                              desktop, baseline, timeoutMs, [done = std::move(done)](bool changed) {
                                  done(changed ? CopyOutcome::Changed : CopyOutcome::Unchanged);
                              });
                      });
}

void Pasteboard::waitForLastPaste(std::function<void(bool)> done) {
    // With no paste pending, the answer comes at once; it is false only when an earlier paste was
    // lost.
    if (!pasteAwaitingFetch_) {
        done(!pasteLost_);
        return;
    }
    desktop_.waitUntilPasteTaken(
        fetchesPerPaste_, kPasteFetchTimeoutMs, [this, done = std::move(done)](bool taken) {
            pasteAwaitingFetch_ = false;
            // The focus counts as gone if targetLeft was called since the paste, or if that
            // paste's stillMeant gate now fails; with nothing recorded as pasted there is nothing
            // to type again.
            const bool focusLeft =
                !lastPasted_.empty() &&
                (targetLeftSincePaste_ || (lastStillMeant_ && !lastStillMeant_()));
            targetLeftSincePaste_ = false;
            if (!taken && !pasteLost_ && focusLeft) {
                // Nothing was fetched, so nothing went in anywhere.
                untaken_ = std::move(lastPasted_) + untaken_;
                log("Вставка: фокус ушёл до того, как приложение забрало текст, он будет вставлен "
                    "снова");
            } else if (!taken && !pasteLost_) {
                // This state lasts until reset, and pasteText refuses every paste meanwhile.
                pasteLost_ = true;
                log("Вставка: приложение не забрало текст за " +
                    std::to_string(kPasteFetchTimeoutMs / 1000) + " с, вставка остановлена");
            }
            lastPasted_.clear();
            lastStillMeant_ = nullptr;
            done(!pasteLost_);
        });
}

void Pasteboard::clearPasteboard(platform::Done done) {
    // Clearing waits for the paste, so the target's late reads still find the pasted text.
    waitForLastPaste([this, done = std::move(done)](bool) { desktop_.clearContents(done); });
}

void Pasteboard::writePasteboard(const std::string& text, platform::Done done) {
    clearPasteboard([this, text, done = std::move(done)] { desktop_.setString(text, done); });
}

void Pasteboard::pasteText(const std::string& text, const TargetKeys& keys,
                           std::function<bool()> stillMeant, std::function<void(bool)> done) {
    waitForLastPaste(
        [this, text, keys, stillMeant = std::move(stillMeant), done = std::move(done)](bool) {
            // This is checked after the wait, because that wait may itself have just marked the
            // paste as lost.
            if (pasteLost_) {
                done(false);
                return;
            }
            // whole carries any text left untaken so that it goes in first.
            const std::string whole = untaken_ + text;
            const auto write = [this, whole, keys, stillMeant, done] {
                desktop_.setString(whole, [this, whole, keys, stillMeant, done] {
                    desktop_.postKeyIf(keys.paste.keyCode, keys.paste.flags, stillMeant,
                                       [this, whole, keys, stillMeant, done](bool typed) {
                                           if (typed) {
                                               log("Эмуляция вставки");
                                               // The pending-paste state is recorded only when the
                                               // key really went down. untaken_ is cleared because
                                               // whole already contains it.
                                               pasteAwaitingFetch_ = true;
                                               fetchesPerPaste_ = keys.fetchesPerPaste;
                                               lastPasted_ = whole;
                                               lastStillMeant_ = stillMeant;
                                               targetLeftSincePaste_ = false;
                                               untaken_.clear();
                                           }
                                           // When the key was not typed, untaken_ is kept, so the
                                           // next pasteText tries that text again.
                                           done(typed);
                                       });
                });
            };
            desktop_.clearContents([this, whole, keys, write] {
                // For a target that pastes the primary selection, the selection is written first,
                // then the clipboard, and only then is the key posted.
                if (keys.pastesPrimary) {
                    desktop_.setSelectionString(whole, write);
                } else {
                    write();
                }
            });
        });
}

long characterCount(const std::string& text) {
    if (text.empty()) {
        return 0;
    }
    const QString string = QString::fromStdString(text);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, string);
    long count = 0;
    // The finder starts at 0, and each boundary after that ends one cluster: "e" plus a combining
    // acute counts 1, and "ab" counts 2.
    while (finder.toNextBoundary() != -1) {
        ++count;
    }
    return count;
}

std::string textPreview(const std::string& text) {
    constexpr int kLimit = 20;
    // Twenty user-perceived characters fit in far fewer bytes than this
    // unless they carry long runs of combining marks; only that much is
    // decoded, however long the answer.
    constexpr std::size_t kEnoughBytes = 4096;
    // A 10,000-byte answer decodes only its first 4096 bytes; a multi-byte sequence split at the
    // cut decodes as a replacement character at the end.
    const bool cut = text.size() > kEnoughBytes;
    QString head =
        QString::fromUtf8(text.data(), static_cast<qsizetype>(cut ? kEnoughBytes : text.size()));
    head.replace(QChar('\n'), QChar(' '));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, head);
    qsizetype end = 0;
    int characters = 0;
    for (qsizetype at = finder.toNextBoundary(); at != -1; at = finder.toNextBoundary()) {
        // Reaching a 21st boundary means more text follows; end then marks the close of the 20th
        // cluster.
        if (characters == kLimit) {
            return head.left(end).toStdString() + "…";
        }
        end = at;
        ++characters;
    }
    // The whole head fits; a cut one still had more behind it.
    return cut ? head.left(end).toStdString() + "…" : head.toStdString();
}
