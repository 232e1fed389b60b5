/*
 * Checks hotkey registration against the fake desktop. The tests use its journal of register and
 * unregister calls, the status lines the delegate logs, and the stored settings it falls back
 * from.
 */
#include "templates/global_hotkeys.h"
#include "support/delegate_fixture.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>

namespace {

using ::testing::ElementsAre;

TEST(FourCharCode, ShiftsEachByteIn) {
    EXPECT_EQ(fourCharCode("QUIL"), 0x5155494Cu);
    EXPECT_EQ(fourCharCode(""), 0u);
    // Each byte is shifted in from the right, so in "AQUIL" the 'A' is shifted out of the 32 bits;
    // an empty string gives 0.
    EXPECT_EQ(fourCharCode("AQUIL"), 0x5155494Cu) << "bytes past the fourth push the first out";
}

class GlobalHotKeysTest : public DelegateFixture {
protected:
    LogCapture logs_;
};

TEST_F(GlobalHotKeysTest, IdentifiersOfTheTenHotKeys) {
    // The main hotkey has id 1, and the nine action hotkeys have ids 2 to 10, all sharing one
    // signature.
    EXPECT_EQ(delegate_.hotKeyID, (platform::HotKeyID{0x5155494Cu, 1}));
    for (std::uint32_t i = 0; i < 9; ++i) {
        EXPECT_EQ(delegate_.actionHotKeyIDs[i], (platform::HotKeyID{0x5155494Cu, i + 2}));
    }
}

TEST_F(GlobalHotKeysTest, LaunchRegistersTheMainThenNineActionHotKeys) {
    // The taken combination makes action 4's registration return -9878, while the other
    // registrations still go ahead.
    desktop_.takeHotKey(21, 6400, -9878);  // another client holds Ctrl+Alt+Super+4
    const auto config = delegate_.currentHotkeyConfig();
    delegate_.registerHotKey(config.keyCode, config.modifiers);
    delegate_.setupActionHotKeys();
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
    // Index 5 in the journal is action 5, whose id is #6, since the main hotkey comes first.
    EXPECT_EQ(desktop_.journal().at(5), "hotkey register 5+Ctrl+Opt+Cmd #6 -> 0");
    // The failed action 4 keeps no reference, so unregistering skips it and the journal ends with
    // nine entries.
    EXPECT_FALSE(delegate_.actionHotKeyRefs[3].has_value());
    EXPECT_TRUE(delegate_.actionHotKeyRefs[8].has_value());

    desktop_.clearJournal();
    delegate_.unregisterHotKeys();
    EXPECT_EQ(desktop_.journal().size(), 9u) << "the main hotkey and eight action hotkeys";
}

TEST_F(GlobalHotKeysTest, StoredCombinationAndWrongKindsFallBackPerKey) {
    // A stored key code of 0 is used as it stands; the modifiers, which were not stored, fall back
    // to 6400.
    defaults_.setInteger("settings.hotkeyKeyCode", 0);
    EXPECT_EQ(delegate_.currentHotkeyConfig().keyCode, 0u);
    EXPECT_EQ(delegate_.currentHotkeyConfig().modifiers, 6400u);
    // Modifiers stored as a string are the wrong kind and also fall back, independently of the key
    // code.
    defaults_.setString("settings.hotkeyModifiers", "256");
    EXPECT_EQ(delegate_.currentHotkeyConfig().modifiers, 6400u);
}

TEST_F(GlobalHotKeysTest, ReRegisteringReleasesTheOldCombinationFirst) {
    delegate_.registerHotKey(49, 6400);
    delegate_.registerHotKey(0, 6400);
    EXPECT_THAT(desktop_.journal(),
                ElementsAre("hotkey register Space+Ctrl+Opt+Cmd #1 -> 0", "hotkey unregister #1",
                            "hotkey register A+Ctrl+Opt+Cmd #1 -> 0"));
    // A combination equal to an action hotkey: the action's registration meets it.
    delegate_.registerHotKey(18, 6400);
    desktop_.clearJournal();
    logs_.clear();
    delegate_.setupActionHotKeys();
    // The main hotkey now holds key 18 with 6400, which is action 1's combination, so action 1's
    // registration returns -9878.
    EXPECT_EQ(logs_.lines().front(), "Регистрация горячей клавиши действия 1 статус: -9878");
}

}  // namespace
