// Applications, hotkeys, key monitors, pointer and screens on a real X
// server with openbox.
#include "x11/x11_fixture.h"

#include "platform/desktop_services.h"
#include "platform/x11/hotkey_grabs.h"

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QScopeGuard>
#include <QScreen>
#include <QWindow>

#include <unistd.h>

#include <gmock/gmock.h>

namespace {

namespace HotkeyModifier = platform::HotkeyModifier;
using platform::KeyEvent;
namespace KeyFlag = platform::KeyFlag;
using platform::FocusState;
using platform::RunningApp;
namespace HotkeyStatus = platform::x11::HotkeyStatus;
using ::testing::ElementsAre;

constexpr std::uint32_t kCtrlAltSuper =
    HotkeyModifier::Command | HotkeyModifier::Option | HotkeyModifier::Control;

using WindowsTest = X11Test;

TEST_F(WindowsTest, ActivationMovesTheFrontmostApplicationAndTheKeys) {
    TestEditor alpha("AlphaEditor");
    TestEditor beta("BetaEditor");
    const RunningApp alphaApp{"AlphaEditor", alpha.pid(), alpha.window()};
    const RunningApp betaApp{"BetaEditor", beta.pid(), beta.window()};
    // The window manager focuses a new window a moment after it maps; let it
    // finish with the last one before the test moves the focus itself.
    activate(beta);

    EXPECT_EQ(desktop_->focusOf(betaApp), FocusState::Holds);
    EXPECT_EQ(desktop_->focusOf(alphaApp), FocusState::Elsewhere);
    Answer<bool> alphaActive;
    desktop_->activate(alphaApp, alphaActive.callback());
    ASSERT_TRUE(alphaActive.wait());
    EXPECT_TRUE(alphaActive.value());
    EXPECT_EQ(desktop_->frontmostApplication(), alphaApp);
    EXPECT_EQ(desktop_->focusOf(alphaApp), FocusState::Holds);
    EXPECT_EQ(desktop_->focusOf(betaApp), FocusState::Elsewhere);
    ASSERT_TRUE(alpha.waitForActive());
    typeKey(0, 0);  // a
    ASSERT_TRUE(alpha.waitForText("a"));

    Answer<bool> betaActive;
    desktop_->activate(betaApp, betaActive.callback());
    ASSERT_TRUE(betaActive.wait());
    EXPECT_TRUE(betaActive.value());
    EXPECT_EQ(desktop_->frontmostApplication(), betaApp);
    ASSERT_TRUE(beta.waitForActive());
    typeKey(11, 0);  // b
    ASSERT_TRUE(beta.waitForText("b"));
    EXPECT_EQ(alpha.text(), "a");
    EXPECT_EQ(alphaActive.calls(), 1);
    EXPECT_EQ(betaActive.calls(), 1);
}

// A closed window is gone and is not activated; another window of the same
// application is still there.
TEST_F(WindowsTest, ClosedWindowIsGoneAndIsNotActivated) {
    TestEditor sibling("SameEditor");
    RunningApp closed;
    {
        TestEditor editor("SameEditor");
        closed = RunningApp{"SameEditor", editor.pid(), editor.window()};
        activate(editor);
        EXPECT_EQ(desktop_->focusOf(closed), FocusState::Holds);
    }
    ASSERT_TRUE(runEventsUntil([&] { return desktop_->focusOf(closed) == FocusState::Gone; }));
    Answer<bool> activated;
    desktop_->activate(closed, activated.callback());
    ASSERT_TRUE(activated.wait());
    EXPECT_FALSE(activated.value());
    EXPECT_NE(desktop_->focusOf(RunningApp{"SameEditor", sibling.pid(), sibling.window()}),
              FocusState::Gone);
}

TEST_F(WindowsTest, ActivateSelfBringsOurWindowToTheFront) {
    QLineEdit own;
    own.show();
    ASSERT_TRUE(
        runEventsUntil([&] { return own.windowHandle() && own.windowHandle()->isExposed(); }));
    TestEditor other("OtherEditor");
    activate(other);
    ASSERT_EQ(desktop_->frontmostApplication()->processId, other.pid());

    desktop_->activateSelf();  // asks, does not wait
    ASSERT_TRUE(runEventsUntil([&] {
        const auto front = desktop_->frontmostApplication();
        return front && front->processId == ::getpid();
    }));
    EXPECT_EQ(desktop_->frontmostApplication()->identifier, "QuilloTests");
}

class HotkeysTest : public X11Test {
protected:
    // Registers `keyCode` with Ctrl+Alt+Super; a press records `id`.
    platform::HotkeyRegistration grab(std::uint32_t keyCode, std::uint32_t id) {
        return desktop_->registerHotkey(keyCode, kCtrlAltSuper, "QuilloAI " + std::to_string(id),
                                        [this, id] { fired_.push_back(id); });
    }
    // Presses keys as xdotool names them and waits for `id` to fire.
    bool press(const std::string& keys, std::uint32_t id) {
        fired_.clear();
        return xdotool({"key", keys}) && runEventsUntil([&] { return !fired_.empty(); }) &&
               fired_ == std::vector<std::uint32_t>{id};
    }
    std::vector<std::uint32_t> fired_;
};

TEST_F(HotkeysTest, AGrabbedCombinationCallsItsOwnCallback) {
    const auto space = grab(49, 1);
    const auto one = grab(18, 2);
    ASSERT_TRUE(space.registered() && one.registered());
    EXPECT_EQ(space.logCode, 0);
    EXPECT_TRUE(space.refusal.empty());
    EXPECT_NE(space.handle, one.handle);
    EXPECT_TRUE(press("ctrl+alt+super+space", 1));
    EXPECT_TRUE(press("ctrl+alt+super+1", 2));
    // Other modifiers make another combination: the next press shows that
    // nothing fired for it.
    fired_.clear();
    ASSERT_TRUE(xdotool({"key", "ctrl+alt+space"}));
    EXPECT_TRUE(press("ctrl+alt+super+1", 2));

    // Lit NumLock and CapsLock change the modifier state, not the hotkey.
    ASSERT_TRUE(xdotool({"key", "Num_Lock"}));
    EXPECT_TRUE(press("ctrl+alt+super+space", 1));
    ASSERT_TRUE(xdotool({"key", "Caps_Lock"}));
    EXPECT_TRUE(press("ctrl+alt+super+space", 1));
    ASSERT_TRUE(xdotool({"key", "Num_Lock", "Caps_Lock"}));

    EXPECT_TRUE(desktop_->unregisterHotkey(*space.handle));
    fired_.clear();
    ASSERT_TRUE(xdotool({"key", "ctrl+alt+super+space"}));
    EXPECT_TRUE(press("ctrl+alt+super+1", 2)) << "the space hotkey no longer fires";
    EXPECT_FALSE(desktop_->unregisterHotkey(*space.handle)) << "unregistered already";
    EXPECT_TRUE(desktop_->unregisterHotkey(*one.handle));
}

// A menu pops up at the press, as the action menu does, and grabs the
// keyboard before the user lets go of the key (a terminal's selection is
// read without a copy, so nothing delays the menu): the key's release goes to
// the menu. It still ends the press: every press fires, none is taken for an
// auto-repeat of the one before.
TEST_F(HotkeysTest, EveryPressFiresWhenAMenuGrabsTheKeyboardBeforeTheRelease) {
    QMenu menu;
    menu.addAction("entry");
    const auto space = desktop_->registerHotkey(49, kCtrlAltSuper, "QuilloAI 1", [this, &menu] {
        fired_.push_back(1);
        QMetaObject::invokeMethod(
            &menu, [&menu] { menu.popup(QPoint(200, 200)); }, Qt::QueuedConnection);
    });
    ASSERT_TRUE(space.registered());
    // Whatever happens, the keys are let go and the menu closed at the end.
    const auto letGo = qScopeGuard([&menu] {
        xdotool({"keyup", "ctrl+alt+super+space"});
        menu.hide();
    });
    for (std::size_t round = 1; round <= 4; ++round) {
        SCOPED_TRACE("press " + std::to_string(round));
        ASSERT_TRUE(xdotool({"keydown", "ctrl+alt+super+space"}));
        ASSERT_TRUE(runEventsUntil([&] { return fired_.size() == round; }))
            << "the press did not fire";
        ASSERT_TRUE(runEventsUntil([&] {
            return menu.isVisible() && menu.windowHandle() && menu.windowHandle()->isExposed();
        })) << "the menu did not pop up";
        // The menu holds the keyboard: the user lets go there.
        runEventsFor(std::chrono::milliseconds(200));
        ASSERT_TRUE(xdotool({"keyup", "ctrl+alt+super+space"}));
        ASSERT_TRUE(xdotool({"key", "Escape"}));
        ASSERT_TRUE(runEventsUntil([&] { return !menu.isVisible(); }))
            << "Escape left the menu open";
    }
    EXPECT_EQ(fired_, std::vector<std::uint32_t>(4, 1));
    EXPECT_TRUE(desktop_->unregisterHotkey(*space.handle));
}

// Held down past the repeat delay, the combination fires once: the server
// repeats the key as a release and a press stamped alike (Qt asks for no
// presses-only repeat), and that press is no new one. Pressed again, it fires again.
TEST_F(HotkeysTest, AHeldCombinationFiresOnce) {
    const auto space = grab(49, 1);
    ASSERT_TRUE(space.registered());
    const auto letGo = qScopeGuard([] { xdotool({"keyup", "ctrl+alt+super+space"}); });
    ASSERT_TRUE(xdotool({"keydown", "ctrl+alt+super+space"}));
    runEventsFor(std::chrono::milliseconds(1500));
    ASSERT_TRUE(xdotool({"keyup", "ctrl+alt+super+space"}));
    runEventsFor(std::chrono::milliseconds(200));
    EXPECT_EQ(fired_, std::vector<std::uint32_t>{1});
    EXPECT_TRUE(press("ctrl+alt+super+space", 1));
    EXPECT_TRUE(desktop_->unregisterHotkey(*space.handle));
}

// A refusal says why in words, and keeps the X11 status for the log.
TEST_F(HotkeysTest, ACombinationAlreadyTakenIsRefusedWithItsReason) {
    RawClient other;
    // Ctrl+Alt+Super+2: keycode 11, Control | Mod1 | Mod4.
    const auto mask =
        static_cast<std::uint16_t>(XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4);
    auto* error = xcb_request_check(other.get(),
                                    xcb_grab_key_checked(other.get(), 0, other.root(), mask, 11,
                                                         XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    ASSERT_EQ(error, nullptr);

    const auto taken = grab(19, 3);
    EXPECT_FALSE(taken.registered());
    EXPECT_EQ(taken.refusal, "taken by another program");
    EXPECT_EQ(taken.logCode, HotkeyStatus::kTaken);

    const auto first = grab(20, 4);
    ASSERT_TRUE(first.registered());
    const auto again = grab(20, 5);
    EXPECT_FALSE(again.registered()) << "registered twice by us";
    EXPECT_EQ(again.refusal, "already registered");
    EXPECT_EQ(again.logCode, HotkeyStatus::kTaken);
    const auto noKey = grab(52, 6);
    EXPECT_FALSE(noKey.registered());
    EXPECT_EQ(noKey.refusal, "no such key");
    EXPECT_EQ(noKey.logCode, HotkeyStatus::kUnknownKey);
    EXPECT_TRUE(press("ctrl+alt+super+3", 4)) << "the first registration stays";
}

class MonitorsTest : public X11Test {
protected:
    void SetUp() override {
        X11Test::SetUp();
        closeAction_ = new QAction(&edit_);
        closeAction_->setShortcut(QKeySequence("Ctrl+W"));
        QObject::connect(closeAction_, &QAction::triggered, [this] { ++shortcutFired_; });
        edit_.addAction(closeAction_);
        edit_.show();
        ASSERT_TRUE(runEventsUntil(
            [&] { return edit_.windowHandle() && edit_.windowHandle()->isExposed(); }));
        desktop_->activateSelf();
        ASSERT_TRUE(runEventsUntil([&] { return edit_.hasFocus(); }));
    }
    // Types through xdotool and waits until the line edit saw the end marker.
    void typeThenMark(const std::string& keys) {
        const qsizetype marks = edit_.text().count('.');
        ASSERT_TRUE(xdotool({"key", keys, "period"}));
        ASSERT_TRUE(runEventsUntil([&] { return edit_.text().count('.') > marks; })) << keys;
    }

    QLineEdit edit_;
    QAction* closeAction_ = nullptr;
    int shortcutFired_ = 0;
    std::vector<std::pair<std::uint16_t, std::uint64_t>> seen_;
};

TEST_F(MonitorsTest, SeesKeyPressesInOwnWindowsAndMaySwallowThem) {
    const auto id = desktop_->addLocalKeyDownMonitor([this](const KeyEvent& key) {
        seen_.emplace_back(key.keyCode, key.modifierFlags);
        return key.keyCode == 40 || key.keyCode == 13;  // K and W are swallowed
    });
    typeThenMark("b");
    EXPECT_EQ(edit_.text(), "b.");
    typeThenMark("shift+k");
    EXPECT_EQ(edit_.text(), "b..") << "swallowed";
    typeThenMark("ctrl+w");
    EXPECT_EQ(shortcutFired_, 0) << "a swallowed key fires no shortcut";
    typeThenMark("ctrl+alt+super+shift+k");
    const std::uint64_t dot = 0;
    EXPECT_THAT(
        seen_,
        ElementsAre(
            std::pair{std::uint16_t{11}, std::uint64_t{0}}, std::pair{std::uint16_t{47}, dot},
            std::pair{std::uint16_t{40}, KeyFlag::Shift}, std::pair{std::uint16_t{47}, dot},
            std::pair{std::uint16_t{13}, KeyFlag::Command}, std::pair{std::uint16_t{47}, dot},
            std::pair{std::uint16_t{40}, KeyFlag::All}, std::pair{std::uint16_t{47}, dot}))
        << "modifier keys alone are not key presses";

    desktop_->removeMonitor(id);
    seen_.clear();
    typeThenMark("ctrl+w");
    EXPECT_EQ(shortcutFired_, 1);
    EXPECT_TRUE(seen_.empty());
}

TEST_F(WindowsTest, PointerAndScreensHaveTheirOriginAtTheBottomLeftOfThePrimaryScreen) {
    ASSERT_TRUE(xdotool({"mousemove", "100", "200"}));
    const QRect primary = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(desktop_->pointerLocation(),
              (platform::Point{100.0 - primary.x(), primary.y() + primary.height() - 200.0}));
    const auto screens = desktop_->screens();
    ASSERT_EQ(screens.size(), static_cast<std::size_t>(QGuiApplication::screens().size()));
    EXPECT_EQ(screens[0].frame,
              (platform::Rect{0, 0, double(primary.width()), double(primary.height())}));
    EXPECT_TRUE(screens[0].frame.contains(desktop_->pointerLocation()));
}

TEST_F(WindowsTest, PermissionsHoldOnAServerWithTheExtensions) {
    EXPECT_TRUE(desktop_->accessibilityTrusted());
    EXPECT_TRUE(desktop_->inputMonitoringAllowed());
    EXPECT_TRUE(desktop_->requestInputMonitoring());
}

}  // namespace
