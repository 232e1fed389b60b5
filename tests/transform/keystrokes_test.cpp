/*
 * Tests copying the selection by emulated keys and then waiting for the clipboard's change count
 * to move, on a fake desktop with a virtual millisecond clock. The copy helper starts
 * copySelection and steps the clock one millisecond at a time until the callback reports, so nowMs
 * tells when the wait ended.
 */
#include "transform/keystrokes.h"
#include "platform/fake/fake_desktop.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>

namespace {

using ::testing::ElementsAre;

class KeystrokesTest : public ::testing::Test {
protected:
    // Scripted copies are keyed by app name, and the editor is put in front before each test.
    void SetUp() override { desktop_.setFrontmost(platform::RunningApp{"editor", 1, 1}); }

    // Copies from the editor and lets the desktop run until the wait answers.
    std::optional<bool> copy(int timeoutMs = 800) {
        std::optional<bool> changed;
        copySelection(desktop_, *TargetKeys::standard().copy, timeoutMs,
                      [&](bool result) { changed = result; });
        // Bounded at 2000 steps so a callback that never fires returns nullopt instead of looping
        // forever.
        for (int ms = 0; !changed && ms < 2000; ++ms) {
            desktop_.advance(1);
        }
        return changed;
    }

    platform::FakeDesktop desktop_;
    LogCapture logs_;
};

TEST_F(KeystrokesTest, CopyThatLandsEndsTheWaitAtOnce) {
    // The clipboard changes 5 ms after the copy keys, so the wait ends at 5 rather than at the 800
    // ms timeout.
    desktop_.scriptCopy("editor", {"text", 5, true});
    EXPECT_EQ(copy(), true);
    EXPECT_EQ(desktop_.nowMs(), 5);
    EXPECT_THAT(logs_.lines(),
                ElementsAre("Эмуляция копирования", "Ожидание изменения буфера обмена"));
}

TEST_F(KeystrokesTest, CopyLandingBeforeTheWaitStartsIsNotMissed) {
    // The change lands at 0 ms, before the wait starts, and must still count as a change.
    desktop_.scriptCopy("editor", {"text", 0, true});
    EXPECT_EQ(copy(), true);
}

TEST_F(KeystrokesTest, UntouchedClipboardTimesOut) {
    desktop_.scriptCopy("editor", {"text", 5, false});
    EXPECT_EQ(copy(), false);
    // With no change, the wait runs the full 800 ms timeout and reports false.
    EXPECT_EQ(desktop_.nowMs(), 800);
    EXPECT_THAT(logs_.lines(),
                ElementsAre("Эмуляция копирования", "Ожидание изменения буфера обмена",
                            "Ожидание изменения буфера обмена: таймаут"));
}

TEST_F(KeystrokesTest, ZeroOrNegativeTimeoutFailsAtOnce) {
    for (const int timeout : {0, -5}) {
        logs_.clear();
        desktop_.changeClipboardExternally("moved");
        // A baseline one below the current count means the clipboard has already moved, yet a
        // non-positive timeout still reports false.
        const auto baseline = desktop_.changeCount() - 1;
        std::optional<bool> changed;
        waitForPasteboardChange(desktop_, baseline, timeout,
                                [&](bool result) { changed = result; });
        // Runs what is due without moving the clock, so the failure comes at 0 ms.
        desktop_.advance(0);
        EXPECT_EQ(changed, false);
        EXPECT_EQ(desktop_.nowMs(), 0);
        EXPECT_THAT(logs_.lines(), ElementsAre("Ожидание изменения буфера обмена",
                                               "Ожидание изменения буфера обмена: таймаут"));
    }
}

TEST_F(KeystrokesTest, ChangeWithoutPlainTextStillEndsTheWait) {
    // A change with no plain text still ends the wait with true; the clipboard text stays nullopt.
    desktop_.scriptCopy("editor", {std::nullopt, 3, true});
    EXPECT_EQ(copy(), true);
    EXPECT_EQ(desktop_.clipboardText(), std::nullopt);
}

}  // namespace
