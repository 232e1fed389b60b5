// Hotkeys through the desktop portal's GlobalShortcuts, against a portal on a
// private bus that answers as the portal does (scripted_portal.h): what is
// bound, with which triggers, and how activations reach each hotkey's callback.
#include "platform/wayland/portal_shortcuts.h"
#include "support/wait_until.h"
#include "wayland/scripted_portal.h"

#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using platform::HotkeyModifier::Command;
using platform::HotkeyModifier::Control;
using platform::HotkeyModifier::Option;
using platform::HotkeyModifier::Shift;
using platform::wayland::PortalShortcuts;

namespace {

// The bus every test's client reaches the portal on (the session bus of this
// program, fixed at its first use).
ScriptedPortal* gPortal = nullptr;

class PortalShortcutsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gPortal = new ScriptedPortal;
        qputenv("DBUS_SESSION_BUS_ADDRESS", gPortal->address().toUtf8());
    }
    static void TearDownTestSuite() {
        delete gPortal;
        gPortal = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(gPortal->started()) << "no private bus or portal"; }

    // A client with two hotkeys, whose callbacks record which was pressed.
    std::unique_ptr<PortalShortcuts> bindTwo(qint64 repeatWindowMs) {
        std::string whyNot;
        std::unique_ptr<PortalShortcuts> shortcuts =
            PortalShortcuts::create(&whyNot, repeatWindowMs);
        EXPECT_TRUE(shortcuts) << whyNot;
        if (!shortcuts) {
            return nullptr;
        }
        first_ =
            shortcuts->add("CTRL+ALT+LOGO+space", "QuilloAI 1", [this] { pressed_.push_back(1); });
        second_ =
            shortcuts->add("CTRL+ALT+LOGO+1", "QuilloAI 2", [this] { pressed_.push_back(2); });
        EXPECT_TRUE(
            runEventsUntil([&] { return shortcuts->bound(); }, std::chrono::milliseconds(10000)));
        return shortcuts;
    }
    static std::string idOf(platform::HotkeyHandle handle) {
        return "quilloai-hotkey-" + std::to_string(handle);
    }
    // Presses each of `presses` and waits until a press of `marker` came after it: the
    // portal's signals arrive in order, so everything sent before is in.
    void pressThenMark(const std::vector<std::pair<platform::HotkeyHandle, qulonglong>>& presses,
                       platform::HotkeyHandle marker, qulonglong markerTime) {
        for (const auto& [handle, timestamp] : presses) {
            gPortal->activate(idOf(handle), timestamp);
        }
        const std::size_t before = pressed_.size();
        gPortal->activate(idOf(marker), markerTime);
        const std::uint32_t markerId = marker == first_ ? 1 : 2;
        ASSERT_TRUE(
            runEventsUntil([&] { return pressed_.size() > before && pressed_.back() == markerId; },
                           std::chrono::milliseconds(10000)));
    }

    std::vector<std::uint32_t> pressed_;
    platform::HotkeyHandle first_ = 0;
    platform::HotkeyHandle second_ = 0;
};

}  // namespace

TEST(PortalTrigger, NamesTheModifiersAndTheKeysym) {
    struct Case {
        std::uint32_t modifiers;
        const char* keysym;
        const char* trigger;
    };
    for (const Case& c : {Case{Command | Option | Control, "space", "CTRL+ALT+LOGO+space"},
                          Case{Shift, "1", "SHIFT+1"}, Case{0, "F5", "F5"},
                          Case{Command | Option | Shift | Control, "a", "CTRL+ALT+SHIFT+LOGO+a"}}) {
        EXPECT_EQ(PortalShortcuts::triggerText(c.modifiers, c.keysym), c.trigger) << c.trigger;
    }
}

// The registrations of one turn of the loop go out in one BindShortcuts,
// each with its trigger, and with the CreateSession of a session of their
// own (where KDE's back end takes them); a removal binds the rest again.
TEST_F(PortalShortcutsTest, BindsEveryRegistrationWithItsTrigger) {
    const int callsBefore = gPortal->bindCalls();
    std::unique_ptr<PortalShortcuts> shortcuts = bindTwo(PortalShortcuts::kRepeatWindowMs);
    ASSERT_TRUE(shortcuts);
    EXPECT_EQ(gPortal->bindCalls(), callsBefore + 1);
    const std::map<std::string, std::string> both{{idOf(first_), "CTRL+ALT+LOGO+space"},
                                                  {idOf(second_), "CTRL+ALT+LOGO+1"}};
    EXPECT_EQ(gPortal->bound(), both);
    EXPECT_EQ(gPortal->createdWith(), both);

    EXPECT_TRUE(shortcuts->remove(first_));
    EXPECT_FALSE(shortcuts->remove(first_));
    ASSERT_TRUE(
        runEventsUntil([&] { return shortcuts->bound(); }, std::chrono::milliseconds(10000)));
    EXPECT_EQ(gPortal->bound(),
              (std::map<std::string, std::string>{{idOf(second_), "CTRL+ALT+LOGO+1"}}));
    EXPECT_EQ(gPortal->createdWith(), gPortal->bound());
    // A press of the removed one, were the desktop to send it, does nothing.
    pressThenMark({{first_, 10}}, second_, 11);
    EXPECT_EQ(pressed_, (std::vector<std::uint32_t>{2}));
}

// One press announced twice (the same timestamp) runs once; the other
// hotkey is not held back by it; a later press of the first one runs again.
// A timestamp of 0 (KWin's, for every press) tells nothing: each such
// press runs.
TEST_F(PortalShortcutsTest, EachPressRunsOnceWhateverTheRepeats) {
    // No window: only the timestamp tells a repeat.
    std::unique_ptr<PortalShortcuts> shortcuts = bindTwo(0);
    ASSERT_TRUE(shortcuts);
    pressThenMark({{first_, 1000}, {first_, 1000}}, second_, 1000);
    EXPECT_EQ(pressed_, (std::vector<std::uint32_t>{1, 2}));
    pressThenMark({{first_, 2000}, {first_, 2000}, {first_, 2000}}, second_, 2001);
    EXPECT_EQ(pressed_, (std::vector<std::uint32_t>{1, 2, 1, 2}));
    pressThenMark({{first_, 0}, {first_, 0}}, second_, 0);
    EXPECT_EQ(pressed_, (std::vector<std::uint32_t>{1, 2, 1, 2, 1, 1, 2}));
}

// A repeat with a timestamp of its own, arriving within the window of the
// press it repeats, is dropped too.
TEST_F(PortalShortcutsTest, RepeatWithinTheWindowIsDropped) {
    std::unique_ptr<PortalShortcuts> shortcuts = bindTwo(60000);
    ASSERT_TRUE(shortcuts);
    pressThenMark({{first_, 1000}, {first_, 1001}}, second_, 1002);
    EXPECT_EQ(pressed_, (std::vector<std::uint32_t>{1, 2}));
}

// A portal that answers a binding with fewer shortcuts than were sent (this
// one answers with none, as KDE's does for a program it knows no id of) is
// a refusal, told once per binding.
TEST_F(PortalShortcutsTest, BindingFewerThanSentIsARefusal) {
    int refusals = 0;
    std::string whyNot;
    std::unique_ptr<PortalShortcuts> shortcuts = PortalShortcuts::create(&whyNot);
    ASSERT_TRUE(shortcuts) << whyNot;
    shortcuts->setRefusalHandler([&refusals] { ++refusals; });
    shortcuts->add("CTRL+ALT+LOGO+space", "QuilloAI 1", [] {});
    ASSERT_TRUE(
        runEventsUntil([&] { return shortcuts->bound(); }, std::chrono::milliseconds(10000)));
    EXPECT_EQ(refusals, 1);
    shortcuts->add("CTRL+ALT+LOGO+1", "QuilloAI 2", [] {});
    ASSERT_TRUE(
        runEventsUntil([&] { return shortcuts->bound(); }, std::chrono::milliseconds(10000)));
    EXPECT_EQ(refusals, 2);
}
