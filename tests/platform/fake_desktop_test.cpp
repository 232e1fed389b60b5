// The fake desktop is what every pipeline test stands on: its clock, its
// scripted copies and its hotkey path must behave like the real desktop.
#include "platform/fake/fake_desktop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using platform::FakeDesktop;
namespace KeyFlag = platform::KeyFlag;
using platform::RunningApp;
using ::testing::ElementsAre;

// A running application whose name "editor" is the key the scripted copies and the paste log use.
const RunningApp kEditor{"editor", 100, 7};

// kNothing is a completion that does nothing; kTyped fails the test with the step's reason if a
// key post did not work.
const platform::Done kNothing = [] {};
const auto kTyped = [](platform::StepResult typed) { EXPECT_TRUE(typed) << typed.failure; };

TEST(FakeDesktop, CopyLandsAfterItsDelayAndEndsTheWait) {
    FakeDesktop desktop;
    desktop.setFrontmost(kEditor);
    // The copy lands 30 ms after the Command key-8 press (journalled as C+Cmd), and true means
    // text was selected.
    desktop.scriptCopy("editor", {"selected", 30, true});
    const auto before = desktop.changeCount();
    std::optional<bool> changed;
    std::optional<std::int64_t> at;
    desktop.postKey(8, KeyFlag::Command, [&](platform::StepResult) {
        // The wait starts from the change count read before the copy, so the copy landing at 30 ms
        // ends it long before the 800 ms limit.
        desktop.waitForChange(before, 800, [&](bool result) {
            changed = result;
            at = desktop.nowMs();
        });
    });
    EXPECT_FALSE(changed) << "answers come later, never inside the call";
    // The clock moves only through advance(); after 10 ms the copy has not landed yet.
    desktop.advance(10);
    EXPECT_FALSE(changed);
    desktop.advance(100);
    EXPECT_EQ(changed, true);
    EXPECT_EQ(at, 30) << "ends when the copy lands";
    EXPECT_EQ(desktop.changeCount(), before + 1);
    EXPECT_EQ(desktop.clipboardText(), "selected");
    EXPECT_THAT(desktop.journal(), ElementsAre("key down C+Cmd", "key up C+Cmd"));
}

TEST(FakeDesktop, CopyWithNothingSelectedLeavesTheClipboardAndTheWaitTimesOut) {
    FakeDesktop desktop;
    desktop.setFrontmost(kEditor);
    // false scripts a copy with nothing selected: the clipboard is not changed and the count stays
    // put.
    desktop.scriptCopy("editor", {"x", 1, false});
    std::vector<std::pair<bool, std::int64_t>> waits;
    const auto record = [&](bool changed) { waits.emplace_back(changed, desktop.nowMs()); };
    desktop.postKey(8, KeyFlag::Command, kTyped);
    // The first wait starts at 0 ms and times out at 800 during the first advance to 1000.
    desktop.waitForChange(0, 800, record);
    desktop.advance(1000);
    // Copy with other modifiers held is another shortcut.
    desktop.scriptCopy("editor", {"x", 1, true});
    // With Option also held, the key is not a copy, so even a copy scripted with a selection does
    // not land.
    desktop.postKey(8, KeyFlag::Command | KeyFlag::Option, kTyped);
    desktop.waitForChange(0, 800, record);
    // A zero limit answers false at the start of the next advance (1000), before the 800 ms wait
    // that began there ends at 1800.
    desktop.waitForChange(0, 0, record);
    desktop.advance(1000);
    EXPECT_EQ(desktop.changeCount(), 0);
    EXPECT_THAT(waits,
                ElementsAre(std::pair(false, 800), std::pair(false, 1000), std::pair(false, 1800)));
}

TEST(FakeDesktop, TimersAndPausesRunInTimeOrderWhenTheEventLoopRuns) {
    FakeDesktop desktop;
    std::vector<std::string> fired;
    // Nothing fires until advance() runs. Callbacks then run in deadline order: b at 10, the pause
    // at 30, a at 50. The cancelled timer never fires and is not left pending.
    desktop.startSingleShotTimer(50, [&] { fired.push_back("a"); });
    const auto cancelled = desktop.startSingleShotTimer(20, [&] { fired.push_back("cancelled"); });
    desktop.startSingleShotTimer(10, [&] { fired.push_back("b"); });
    desktop.pause(30, [&] { fired.push_back("pause"); });
    desktop.cancelTimer(cancelled);
    EXPECT_TRUE(fired.empty());
    desktop.advance(100);
    EXPECT_THAT(fired, ElementsAre("b", "pause", "a"));
    EXPECT_EQ(desktop.pendingTimerCount(), 0u);
    // Only the pause leaves a journal entry; plain timers are not journalled.
    EXPECT_THAT(desktop.journal(), ElementsAre("sleep 30"));
}

TEST(FakeDesktop, PasteGoesToTheFrontmostApplication) {
    FakeDesktop desktop;
    // The paste is fetched 3 ms after the Command key-9 press, so advancing by 2 is not enough and
    // one more ms is.
    desktop.setPasteFetchDelay(3);
    std::optional<bool> taken;
    // Each step starts the next from its completion, which is why the journal lists them in call
    // order.
    desktop.activate(kEditor, [&](bool active) {
        EXPECT_TRUE(active);
        desktop.clearContents([&] {
            desktop.setString("answer", [&] {
                desktop.postKey(9, KeyFlag::Command, [&](platform::StepResult) {
                    EXPECT_TRUE(desktop.pastes("editor").empty())
                        << "fetched a moment after the keystroke";
                    desktop.waitUntilPasteTaken(1, 100, [&](bool result) { taken = result; });
                });
            });
        });
    });
    desktop.advance(2);
    EXPECT_FALSE(taken);
    desktop.advance(1);
    EXPECT_EQ(taken, true);
    EXPECT_THAT(desktop.pastes("editor"), ElementsAre("answer"));
    EXPECT_THAT(desktop.journal(),
                ElementsAre("activate editor", "clipboard clear", "clipboard set answer",
                            "key down V+Cmd", "key up V+Cmd", "wait paste taken"));
}

TEST(FakeDesktop, WaitForAPasteNobodyTakesTimesOut) {
    FakeDesktop desktop;
    desktop.setFrontmost(kEditor);
    // With no fetch delay at all, nobody ever takes the paste, so the wait can only end at its
    // limit.
    desktop.setPasteFetchDelay(std::nullopt);
    std::optional<bool> taken;
    desktop.setString("ignored", kNothing);
    desktop.postKey(9, KeyFlag::Command, kTyped);
    desktop.waitUntilPasteTaken(1, 250, [&](bool result) { taken = result; });
    // The wait answers at exactly 250 ms and not a millisecond earlier.
    desktop.advance(249);
    EXPECT_FALSE(taken);
    desktop.advance(1);
    EXPECT_EQ(taken, false);
    EXPECT_TRUE(desktop.pastes("editor").empty());
}

// A step that fails says why, for the log; one that works reads as true.
TEST(FakeDesktop, FailedStepsSayWhy) {
    FakeDesktop desktop;
    const RunningApp closed{"closed", 101, 8};
    const RunningApp refusing{"refusing", 102, 9};
    desktop.closeWindow(closed);
    // A closed window and an application that refuses focus are the two failing activations; key
    // code 300 is unknown to the fake desktop.
    desktop.refuseActivation(refusing);
    std::vector<std::string> results;
    const auto record = [&](platform::StepResult result) {
        results.push_back(result ? "ok" : result.failure);
    };
    desktop.activate(kEditor, record);
    desktop.activate(closed, record);
    desktop.activate(refusing, record);
    desktop.postKey(8, KeyFlag::Command, record);
    desktop.postKey(300, 0, record);
    EXPECT_TRUE(results.empty()) << "answers come later, never inside the call";
    // advance(0) runs the queued answers without moving the clock. They come in call order, each
    // failure with its reason.
    desktop.advance(0);
    EXPECT_THAT(results, ElementsAre("ok", "the window is gone",
                                     "the window did not take the focus", "ok", "unknown key 300"));
    // The failed activations leave the successful one frontmost.
    EXPECT_EQ(desktop.frontmostApplication(), kEditor);
}

// Each registration's callback runs at a press of its own combination only,
// while registered; a refusal says why, and carries its code for the log.
TEST(FakeDesktop, HotkeysReachTheirCallbackOnlyWhileRegistered) {
    FakeDesktop desktop;
    std::vector<std::string> pressed;
    // The code passed to takeHotkey is what a refusal of that combination reports. A second
    // registration of a held combination gets the same code, with the reason "already registered".
    desktop.takeHotkey(18, 6400, -9878);
    const auto main = desktop.registerHotkey(49, 6400, "main", [&] { pressed.push_back("main"); });
    const auto taken = desktop.registerHotkey(18, 6400, "one", [&] { pressed.push_back("one"); });
    const auto again = desktop.registerHotkey(49, 6400, "again", [&] { pressed.push_back("x"); });
    EXPECT_TRUE(main.registered());
    EXPECT_EQ(main.logCode, 0);
    EXPECT_FALSE(taken.registered());
    EXPECT_EQ(taken.refusal, "taken by another program");
    EXPECT_EQ(taken.logCode, -9878);
    EXPECT_FALSE(again.registered());
    EXPECT_EQ(again.refusal, "already registered");
    EXPECT_TRUE(desktop.pressHotkey(49, 6400));
    // A refused registration installs no callback, so pressing its combination reports false.
    EXPECT_FALSE(desktop.pressHotkey(18, 6400));
    EXPECT_TRUE(desktop.unregisterHotkey(*main.handle));
    // Releasing a handle twice fails the second time and is journalled as "unknown".
    EXPECT_FALSE(desktop.unregisterHotkey(*main.handle));
    EXPECT_FALSE(desktop.pressHotkey(49, 6400));
    EXPECT_THAT(pressed, ElementsAre("main"));
    EXPECT_THAT(desktop.journal(),
                ElementsAre("hotkey register Space+Ctrl+Opt+Cmd \"main\" -> 0",
                            "hotkey register 1+Ctrl+Opt+Cmd \"one\" -> -9878",
                            "hotkey register Space+Ctrl+Opt+Cmd \"again\" -> -9878",
                            "hotkey unregister \"main\"", "hotkey unregister unknown"));

    // With global hotkeys off, every registration is refused with code -1.
    desktop.setGlobalHotkeysAvailable(false);
    const auto unavailable = desktop.registerHotkey(0, 6400, "none", [] {});
    EXPECT_FALSE(unavailable.registered());
    EXPECT_EQ(unavailable.refusal, "not available here");
    EXPECT_EQ(unavailable.logCode, -1);
}

}  // namespace
