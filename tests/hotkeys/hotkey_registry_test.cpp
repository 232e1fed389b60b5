/*
 * Tests the hotkey registry against the fake desktop: one main hotkey plus nine action hotkeys,
 * each registered under its own numbered name. The tests cover their status log lines, the per-key
 * fallback of stored settings, the order of re-registration, and the delivery of presses through
 * the Qt event queue. Each test gets a fresh fixture whose settings file lives in a temporary
 * directory. The checks read the fake desktop's journal and the captured log lines to see what was
 * asked of the desktop.
 */
#include "hotkeys/hotkey_registry.h"
#include "core/settings_store.h"
#include "platform/fake/fake_desktop.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <memory>

#include <gmock/gmock.h>

namespace {

using ::testing::ElementsAre;

// Members are built in declaration order, so the store, the desktop and the registry that depends
// on both exist in that sequence.
class GlobalHotkeysTest : public ::testing::Test {
protected:
    TempDir dir_;
    SettingsStore defaults_{dir_ / "defaults.json"};
    platform::FakeDesktop desktop_;
    HotkeyRegistry hotkeys_{desktop_, defaults_};
    LogCapture logs_;
};

// Each hotkey is listed on the desktop by its own name: the main one 1,
// the action hotkeys 2 to 10.
TEST_F(GlobalHotkeysTest, EachHotkeyIsRegisteredUnderItsOwnName) {
    hotkeys_.registerHotkey(49, 6400);
    hotkeys_.setupActionHotkeys();
    // One journal entry for the main registration and nine for the actions.
    ASSERT_EQ(desktop_.journal().size(), 10u);
    EXPECT_EQ(desktop_.journal().front(), "hotkey register Space+Ctrl+Opt+Cmd \"QuilloAI 1\" -> 0");
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_THAT(
            desktop_.journal().at(i + 1),
            ::testing::EndsWith("+Ctrl+Opt+Cmd \"QuilloAI " + std::to_string(i + 2) + "\" -> 0"));
        // Action hotkey i carries template index i, 0-based, while its desktop name is numbered
        // i+2.
        EXPECT_EQ(hotkeys_.actionHotkey(i).index(), static_cast<long long>(i));
    }
}

TEST_F(GlobalHotkeysTest, LaunchRegistersTheMainThenNineActionHotkeys) {
    // This refuses the fourth action hotkey, and only it. The registry logs the refusal code and
    // goes on with the rest instead of stopping.
    desktop_.takeHotkey(21, 6400, -9878);  // another client holds Ctrl+Alt+Super+4
    const auto config = hotkeys_.currentHotkeyConfig();
    hotkeys_.registerHotkey(config.keyCode, config.modifiers);
    hotkeys_.setupActionHotkeys();
    EXPECT_THAT(logs_.lines(), ElementsAre("Статус регистрации горячей клавиши: 0",
                                           "Регистрация горячей клавиши действия 1 статус: 0",
                                           "Регистрация горячей клавиши действия 2 статус: 0",
                                           "Регистрация горячей клавиши действия 3 статус: 0",
                                           "Регистрация горячей клавиши действия 4 статус: -9878",
                                           "Регистрация горячей клавиши действия 5 статус: 0",
                                           "Регистрация горячей клавиши действия 6 статус: 0",
                                           "Регистрация горячей клавиши действия 7 статус: 0",
                                           "Регистрация горячей клавиши действия 8 статус: 0",
                                           "Регистрация горячей клавиши действия 9 статус: 0"));
    EXPECT_EQ(desktop_.journal().at(4), "hotkey register 4+Ctrl+Opt+Cmd \"QuilloAI 5\" -> -9878");
    EXPECT_EQ(desktop_.journal().at(5), "hotkey register 5+Ctrl+Opt+Cmd \"QuilloAI 6\" -> 0");
    // Indexes here are 0-based, so 3 is the refused fourth action.
    EXPECT_FALSE(hotkeys_.actionHotkeyRegistered(3));
    EXPECT_TRUE(hotkeys_.actionHotkeyRegistered(8));

    desktop_.clearJournal();
    hotkeys_.unregisterHotkeys();
    // The refused action was never registered, so it is not unregistered: 1 + 8 = 9 entries.
    EXPECT_EQ(desktop_.journal().size(), 9u) << "the main hotkey and eight action hotkeys";
}

// Each stored setting falls back on its own. A stored key code of 0 is kept as a real key, while a
// modifiers value stored as a string is ignored in favour of the default 6400.
TEST_F(GlobalHotkeysTest, StoredCombinationAndWrongKindsFallBackPerKey) {
    defaults_.setInteger("settings.hotkeyKeyCode", 0);
    EXPECT_EQ(hotkeys_.currentHotkeyConfig().keyCode, 0u);
    EXPECT_EQ(hotkeys_.currentHotkeyConfig().modifiers, 6400u);
    defaults_.setString("settings.hotkeyModifiers", "256");
    EXPECT_EQ(hotkeys_.currentHotkeyConfig().modifiers, 6400u);
}

TEST_F(GlobalHotkeysTest, ReRegisteringReleasesTheOldCombinationFirst) {
    hotkeys_.registerHotkey(49, 6400);
    // The registry releases the old combination before it registers the new one, so both
    // combinations are never held at once under the same name.
    hotkeys_.registerHotkey(0, 6400);
    EXPECT_THAT(desktop_.journal(),
                ElementsAre("hotkey register Space+Ctrl+Opt+Cmd \"QuilloAI 1\" -> 0",
                            "hotkey unregister \"QuilloAI 1\"",
                            "hotkey register A+Ctrl+Opt+Cmd \"QuilloAI 1\" -> 0"));
    // A combination equal to an action hotkey: the action's registration meets it.
    hotkeys_.registerHotkey(18, 6400);
    desktop_.clearJournal();
    logs_.clear();
    hotkeys_.setupActionHotkeys();
    // The main hotkey now holds 18/6400, so the first action hotkey's registration is refused with
    // the same code that the fake desktop gives for a duplicate.
    EXPECT_EQ(logs_.lines().front(), "Регистрация горячей клавиши действия 1 статус: -9878");
}

// Each hotkey signals what it runs: the main one the menu, an action hotkey
// its template's index (0-based), and the registry passes it on.
TEST_F(GlobalHotkeysTest, PressesArriveThroughTheMainQueue) {
    QSignalSpy menu(&hotkeys_, &HotkeyRegistry::menuRequested);
    QSignalSpy templates(&hotkeys_, &HotkeyRegistry::templateRequested);
    QSignalSpy ninth(&hotkeys_.actionHotkey(8), &TemplateHotkey::templateRequested);
    hotkeys_.registerHotkey(49, 6400);
    hotkeys_.setupActionHotkeys();
    logs_.clear();

    // Presses only queue work. The signals fire after processEvents(), never inside the desktop's
    // callback.
    ASSERT_TRUE(desktop_.pressHotkey(49, 6400));
    ASSERT_TRUE(desktop_.pressHotkey(25, 6400));  // the digit 9
    ASSERT_TRUE(desktop_.pressHotkey(18, 6400));  // the digit 1
    EXPECT_EQ(menu.count() + templates.count(), 0) << "never inside the desktop's delivery";
    QCoreApplication::processEvents();
    EXPECT_EQ(menu.count(), 1);
    ASSERT_EQ(templates.count(), 2);
    // Arrival order follows press order: digit 9 gives index 8, then digit 1 gives index 0.
    EXPECT_EQ(templates.at(0).at(0).toLongLong(), 8);
    EXPECT_EQ(templates.at(1).at(0).toLongLong(), 0);
    ASSERT_EQ(ninth.count(), 1);
    EXPECT_EQ(ninth.at(0).at(0).toLongLong(), 8);
    // Three presses leave only one log line.
    EXPECT_THAT(logs_.lines(), ElementsAre("Нажата горячая клавиша"));
}

// Letting a hotkey go stops the presses made after it; a registry that is
// destroyed lets its combinations go, and a press it left queued runs nothing.
TEST_F(GlobalHotkeysTest, HotkeysGoWithTheirRegistry) {
    auto registry = std::make_unique<HotkeyRegistry>(desktop_, defaults_);
    registry->registerHotkey(49, 6400);
    registry->setupActionHotkeys();
    QSignalSpy menu(registry.get(), &HotkeyRegistry::menuRequested);
    ASSERT_TRUE(desktop_.pressHotkey(49, 6400));
    // A press queued before unregistering still runs, but presses after it are refused by the
    // desktop.
    registry->unregisterHotkeys();
    EXPECT_FALSE(desktop_.pressHotkey(49, 6400));
    QCoreApplication::processEvents();
    EXPECT_EQ(menu.count(), 1) << "a press made while registered still runs";

    registry->registerHotkey(49, 6400);
    ASSERT_TRUE(desktop_.pressHotkey(49, 6400));
    // Destroying the registry with a press still queued runs nothing, and its combinations are
    // released, so later presses of the main and action keys find no registration.
    registry.reset();
    QCoreApplication::processEvents();
    EXPECT_FALSE(desktop_.pressHotkey(49, 6400)) << "let go with the registry";
    EXPECT_FALSE(desktop_.pressHotkey(18, 6400));
}

}  // namespace
