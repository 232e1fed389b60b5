// Taking a window's selection through the desktop, on the fake desktop.
#include "platform/text_transfer.h"
#include "platform/fake/fake_desktop.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>

namespace {

using ::testing::ElementsAre;
using Outcome = platform::TextTransfer::CopyOutcome;

// Each test gets a fresh fake desktop, a transfer built on it and a capture of the log lines it
// writes.
class TextTransferTest : public ::testing::Test {
protected:
    // Every test starts with "editor" frontmost, the name the tests script copies and selections
    // for.
    void SetUp() override { desktop_.setFrontmost(platform::RunningApp{"editor", 1, 1}); }

    // Takes the editor's selection and lets the desktop run until it answers.
    std::optional<platform::TextTransfer::Selection> take(
        const platform::TargetKeys& keys = platform::TargetKeys::standard(), int timeoutMs = 800,
        std::function<bool()> stillMeant = [] { return true; }) {
        std::optional<platform::TextTransfer::Selection> taken;
        // The callback writes into a local by reference, so it has to fire before take() returns;
        // the loop below makes sure of that.
        transfer_.takeSelection(keys, timeoutMs, std::move(stillMeant),
                                [&](platform::TextTransfer::Selection result) { taken = result; });
        // The fake clock moves one millisecond per step and stops as soon as an answer comes, so
        // nowMs() afterwards is the moment of the answer: 5 for a copy landing at 5 ms, 800 for a
        // timeout. With no answer in 2000 steps the result is empty.
        for (int ms = 0; !taken && ms < 2000; ++ms) {
            desktop_.advance(1);
        }
        return taken;
    }

    platform::FakeDesktop desktop_;
    // desktop_ is declared first, so it exists before transfer_ is built on it.
    platform::TextTransfer transfer_{desktop_, desktop_};
    LogCapture logs_;
};

TEST_F(TextTransferTest, CopyThatLandsEndsTheWaitAtOnce) {
    // The copy lands at 5 ms and changes the clipboard, so the wait ends at 5 ms rather than
    // running to the 800 ms bound.
    desktop_.scriptCopy("editor", {"text", 5, true});
    const auto taken = take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->outcome, Outcome::Changed);
    EXPECT_EQ(taken->text, "text");
    EXPECT_EQ(taken->changeCount, desktop_.changeCount());
    EXPECT_EQ(desktop_.nowMs(), 5);
    // Exactly one Copy stroke is sent, as a key down and a key up.
    EXPECT_THAT(desktop_.journal(), ElementsAre("key down C+Cmd", "key up C+Cmd"));
    EXPECT_THAT(logs_.lines(),
                ElementsAre("Эмуляция копирования", "Ожидание изменения буфера обмена"));
}

TEST_F(TextTransferTest, CopyLandingBeforeTheWaitStartsIsNotMissed) {
    // The change lands at 0 ms, in the same tick as the stroke, yet it still counts as the awaited
    // change.
    desktop_.scriptCopy("editor", {"text", 0, true});
    EXPECT_EQ(take()->outcome, Outcome::Changed);
}

TEST_F(TextTransferTest, UntouchedClipboardTimesOut) {
    // The third field false leaves the clipboard untouched, so the wait runs the full 800 ms and
    // logs a timeout line.
    desktop_.scriptCopy("editor", {"text", 5, false});
    const auto taken = take();
    EXPECT_EQ(taken->outcome, Outcome::Unchanged);
    EXPECT_EQ(taken->text, std::nullopt);
    EXPECT_EQ(desktop_.nowMs(), 800);
    EXPECT_THAT(logs_.lines(),
                ElementsAre("Эмуляция копирования", "Ожидание изменения буфера обмена",
                            "Ожидание изменения буфера обмена: таймаут"));
}

TEST_F(TextTransferTest, ZeroOrNegativeTimeoutFailsAtOnce) {
    for (const int timeout : {0, -5}) {
        logs_.clear();
        desktop_.changeClipboardExternally("moved");
        // The baseline is one below the current count, so the clipboard has already changed
        // against it; even so, a bound of 0 or -5 answers false without the clock moving.
        const auto baseline = desktop_.changeCount() - 1;
        std::optional<bool> changed;
        transfer_.waitForChange(baseline, timeout, [&](bool result) { changed = result; });
        desktop_.advance(0);
        EXPECT_EQ(changed, false);
        EXPECT_EQ(desktop_.nowMs(), 0);
        EXPECT_THAT(logs_.lines(), ElementsAre("Ожидание изменения буфера обмена",
                                               "Ожидание изменения буфера обмена: таймаут"));
    }
}

TEST_F(TextTransferTest, ChangeWithoutPlainTextStillEndsTheWait) {
    // A change carrying no plain text still ends the wait as Changed, with no text.
    desktop_.scriptCopy("editor", {std::nullopt, 3, true});
    const auto taken = take();
    EXPECT_EQ(taken->outcome, Outcome::Changed);
    EXPECT_EQ(taken->text, std::nullopt);
    EXPECT_EQ(desktop_.clipboardText(), std::nullopt);
}

// A window no longer meant gets no Copy stroke; one without a copy key (or
// a desktop that keeps every selection) has its selection read as it is.
TEST_F(TextTransferTest, NoStrokeWhenNotMeantOrWhenTheSelectionIsReadAsItIs) {
    desktop_.scriptCopy("editor", {"copied", 2, true});
    desktop_.selectIn("editor", "selected");
    // A stillMeant that answers false withholds the stroke and gives NotTyped.
    EXPECT_EQ(take(platform::TargetKeys::standard(), 800, [] { return false; })->outcome,
              Outcome::NotTyped);
    EXPECT_THAT(desktop_.journal(), ElementsAre("key withheld C+Cmd"));
    desktop_.clearJournal();

    platform::TargetKeys primary = platform::TargetKeys::standard();
    // Without a copy key the selection is read as it is: the outcome is Read and no key is sent.
    primary.copy = std::nullopt;
    const auto read = take(primary);
    EXPECT_EQ(read->outcome, Outcome::Read);
    EXPECT_EQ(read->text, "selected");
    EXPECT_THAT(desktop_.journal(), ::testing::IsEmpty());

    // On a desktop that reads selections without a copy, keysFor drops the copy key and keeps the
    // standard paste key.
    desktop_.setReadsSelectionWithoutCopy(true);
    EXPECT_EQ(transfer_.keysFor("Mousepad", std::nullopt).copy, std::nullopt);
    EXPECT_EQ(transfer_.keysFor("Mousepad", std::nullopt).paste,
              platform::TargetKeys::standard().paste);
}

}  // namespace
