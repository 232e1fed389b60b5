#include "hotkeys/hotkey_registry.h"
#include "core/settings_store.h"
#include "platform/fake/fake_desktop.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gmock/gmock.h>

namespace {

using ::testing::ElementsAre;

TEST(FourCharCode, ShiftsEachByteIn) {
    EXPECT_EQ(fourCharCode("QUIL"), 0x5155494Cu);
    EXPECT_EQ(fourCharCode(""), 0u);
    EXPECT_EQ(fourCharCode("AQUIL"), 0x5155494Cu) << "bytes past the fourth push the first out";
}

class GlobalHotKeysTest : public ::testing::Test {
protected:
    TempDir dir_;
    SettingsStore defaults_{dir_ / "defaults.json"};
    platform::FakeDesktop desktop_;
    HotkeyRegistry hotkeys_{desktop_, defaults_};
    LogCapture logs_;
};

TEST_F(GlobalHotKeysTest, IdentifiersOfTheTenHotKeys) {
    EXPECT_EQ(HotkeyRegistry::hotKeyID, (platform::HotKeyID{0x5155494Cu, 1}));
    for (std::uint32_t i = 0; i < 9; ++i) {
        EXPECT_EQ(HotkeyRegistry::actionHotKeyID(i), (platform::HotKeyID{0x5155494Cu, i + 2}));
    }
}

TEST_F(GlobalHotKeysTest, LaunchRegistersTheMainThenNineActionHotKeys) {
    desktop_.takeHotKey(21, 6400, -9878);  // another client holds Ctrl+Alt+Super+4
    const auto config = hotkeys_.currentHotkeyConfig();
    hotkeys_.registerHotKey(config.keyCode, config.modifiers);
    hotkeys_.setupActionHotKeys();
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
    EXPECT_EQ(desktop_.journal().front(), "hotkey register Space+Ctrl+Opt+Cmd #1 -> 0");
    EXPECT_EQ(desktop_.journal().at(5), "hotkey register 5+Ctrl+Opt+Cmd #6 -> 0");
    EXPECT_FALSE(hotkeys_.actionHotKeyRegistered(3));
    EXPECT_TRUE(hotkeys_.actionHotKeyRegistered(8));

    desktop_.clearJournal();
    hotkeys_.unregisterHotKeys();
    EXPECT_EQ(desktop_.journal().size(), 9u) << "the main hotkey and eight action hotkeys";
}

TEST_F(GlobalHotKeysTest, StoredCombinationAndWrongKindsFallBackPerKey) {
    defaults_.setInteger("settings.hotkeyKeyCode", 0);
    EXPECT_EQ(hotkeys_.currentHotkeyConfig().keyCode, 0u);
    EXPECT_EQ(hotkeys_.currentHotkeyConfig().modifiers, 6400u);
    defaults_.setString("settings.hotkeyModifiers", "256");
    EXPECT_EQ(hotkeys_.currentHotkeyConfig().modifiers, 6400u);
}

TEST_F(GlobalHotKeysTest, ReRegisteringReleasesTheOldCombinationFirst) {
    hotkeys_.registerHotKey(49, 6400);
    hotkeys_.registerHotKey(0, 6400);
    EXPECT_THAT(desktop_.journal(),
                ElementsAre("hotkey register Space+Ctrl+Opt+Cmd #1 -> 0", "hotkey unregister #1",
                            "hotkey register A+Ctrl+Opt+Cmd #1 -> 0"));
    // A combination equal to an action hotkey: the action's registration meets it.
    hotkeys_.registerHotKey(18, 6400);
    desktop_.clearJournal();
    logs_.clear();
    hotkeys_.setupActionHotKeys();
    EXPECT_EQ(logs_.lines().front(), "Регистрация горячей клавиши действия 1 статус: -9878");
}

TEST_F(GlobalHotKeysTest, PressesArriveThroughTheMainQueue) {
    QSignalSpy main(&hotkeys_, &HotkeyRegistry::mainHotKeyPressed);
    QSignalSpy action(&hotkeys_, &HotkeyRegistry::actionHotKeyPressed);
    hotkeys_.setupHotKey();
    hotkeys_.registerHotKey(49, 6400);
    hotkeys_.setupActionHotKeys();
    logs_.clear();

    ASSERT_TRUE(desktop_.pressHotKey(49, 6400));
    ASSERT_TRUE(desktop_.pressHotKey(25, 6400));  // the digit 9
    EXPECT_EQ(main.count() + action.count(), 0) << "never inside the desktop's delivery";
    QCoreApplication::processEvents();
    EXPECT_EQ(main.count(), 1);
    ASSERT_EQ(action.count(), 1);
    EXPECT_EQ(action.at(0).at(0).toInt(), 9);
    EXPECT_THAT(logs_.lines(), ElementsAre("Нажата горячая клавиша"));
}

}  // namespace
