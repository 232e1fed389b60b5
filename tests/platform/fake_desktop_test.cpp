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

const RunningApp kEditor{"editor", 100, 7};

TEST(FakeDesktop, CopyLandsAfterItsDelayAndSleepsWakeForIt) {
    FakeDesktop desktop;
    desktop.setFrontmost(kEditor);
    desktop.scriptCopy("editor", {"selected", 30, true});
    const auto before = desktop.changeCount();
    desktop.postKey(8, KeyFlag::Command);
    desktop.sleepUntilClipboardEvent(10);
    EXPECT_EQ(desktop.changeCount(), before);
    EXPECT_EQ(desktop.nowMs(), 10);
    desktop.sleepUntilClipboardEvent(100);
    EXPECT_EQ(desktop.nowMs(), 30) << "wakes when the copy lands";
    EXPECT_EQ(desktop.changeCount(), before + 1);
    EXPECT_EQ(desktop.string(), "selected");
    EXPECT_THAT(desktop.journal(), ElementsAre("key down C+Cmd", "key up C+Cmd"));
}

TEST(FakeDesktop, CopyWithNothingSelectedLeavesTheClipboard) {
    FakeDesktop desktop;
    desktop.setFrontmost(kEditor);
    desktop.scriptCopy("editor", {"x", 1, false});
    desktop.postKey(8, KeyFlag::Command);
    desktop.sleepMs(800);
    EXPECT_EQ(desktop.changeCount(), 0);
    // Copy with other modifiers held is another shortcut.
    desktop.scriptCopy("editor", {"x", 1, true});
    desktop.postKey(8, KeyFlag::Command | KeyFlag::Option);
    desktop.sleepMs(800);
    EXPECT_EQ(desktop.changeCount(), 0);
}

TEST(FakeDesktop, TimersFireOnlyWhenTheEventLoopRuns) {
    FakeDesktop desktop;
    std::vector<std::string> fired;
    desktop.startSingleShotTimer(50, [&] { fired.push_back("a"); });
    const auto cancelled = desktop.startSingleShotTimer(20, [&] { fired.push_back("cancelled"); });
    desktop.startSingleShotTimer(10, [&] { fired.push_back("b"); });
    desktop.cancelTimer(cancelled);
    desktop.sleepMs(100);
    EXPECT_TRUE(fired.empty()) << "a blocking sleep processes no events";
    desktop.advance(0);
    EXPECT_THAT(fired, ElementsAre("b", "a"));
    EXPECT_EQ(desktop.pendingTimerCount(), 0u);
}

TEST(FakeDesktop, PasteGoesToTheFrontmostApplication) {
    FakeDesktop desktop;
    desktop.activate(kEditor);
    desktop.clearContents();
    desktop.setString("answer");
    desktop.setPasteFetchDelay(3);
    desktop.postKey(9, KeyFlag::Command);
    EXPECT_TRUE(desktop.pastes("editor").empty()) << "fetched a moment after the keystroke";
    EXPECT_TRUE(desktop.waitUntilPasteTaken(100));
    EXPECT_EQ(desktop.nowMs(), 3);
    EXPECT_THAT(desktop.pastes("editor"), ElementsAre("answer"));
    EXPECT_THAT(desktop.journal(),
                ElementsAre("activate editor", "clipboard clear", "clipboard set answer",
                            "key down V+Cmd", "key up V+Cmd", "wait paste taken"));
}

TEST(FakeDesktop, WaitForAPasteNobodyTakesTimesOut) {
    FakeDesktop desktop;
    desktop.activate(kEditor);
    desktop.setString("ignored");
    desktop.setPasteFetchDelay(std::nullopt);
    desktop.postKey(9, KeyFlag::Command);
    EXPECT_FALSE(desktop.waitUntilPasteTaken(250));
    EXPECT_EQ(desktop.nowMs(), 250);
    EXPECT_TRUE(desktop.pastes("editor").empty());
}

TEST(FakeDesktop, HotKeysReachTheHandlerOnlyWhileRegistered) {
    FakeDesktop desktop;
    std::vector<std::uint32_t> pressed;
    desktop.setHotKeyHandler([&](platform::HotKeyID id) { pressed.push_back(id.id); });
    desktop.takeHotKey(18, 6400, -9878);
    const auto main = desktop.registerHotKey(49, 6400, {1, 1});
    const auto taken = desktop.registerHotKey(18, 6400, {1, 2});
    EXPECT_EQ(main.status, 0);
    EXPECT_EQ(taken.status, -9878);
    EXPECT_FALSE(taken.ref.has_value());
    EXPECT_TRUE(desktop.pressHotKey(49, 6400));
    EXPECT_FALSE(desktop.pressHotKey(18, 6400));
    desktop.unregisterHotKey(*main.ref);
    EXPECT_FALSE(desktop.pressHotKey(49, 6400));
    EXPECT_THAT(pressed, ElementsAre(1u));
    EXPECT_THAT(desktop.journal(),
                ElementsAre("hotkey register Space+Ctrl+Opt+Cmd #1 -> 0",
                            "hotkey register 1+Ctrl+Opt+Cmd #2 -> -9878", "hotkey unregister #1"));
}

}  // namespace
