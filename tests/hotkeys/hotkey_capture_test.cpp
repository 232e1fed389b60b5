// Recording a new main hotkey from the keys pressed in our own windows.
#include "hotkeys/hotkey_capture.h"
#include "core/settings_keys.h"
#include "core/settings_store.h"
#include "hotkeys/hotkey_registry.h"
#include "platform/fake/fake_desktop.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>

#include <algorithm>

namespace {

namespace KeyFlag = platform::KeyFlag;
using ::testing::Contains;

// Key codes of the fake desktop; kEsc is what ends a recording without storing anything.
constexpr std::uint16_t kK = 40;
constexpr std::uint16_t kB = 11;
constexpr std::uint16_t kEsc = 53;

// SetUp registers the stored main hotkey as a launch would, mirrors the capture's three text
// signals into fields, and clears the journal so that beeps() counts only what the test itself
// causes.
class HotkeyCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto config = hotkeys_.currentHotkeyConfig();
        hotkeys_.registerHotkey(config.keyCode, config.modifiers);
        QObject::connect(&capture_, &HotkeyCapture::labelTextChanged,
                         [this](const QString& text) { label_ = text; });
        QObject::connect(&capture_, &HotkeyCapture::buttonTitleChanged,
                         [this](const QString& text) { button_ = text; });
        QObject::connect(&capture_, &HotkeyCapture::failureChanged,
                         [this](const QString& text) { failure_ = text; });
        label_ = capture_.currentHotkeyText();
        desktop_.clearJournal();
    }

    // True when the fake desktop reports that a monitor swallowed the key; false when it went on
    // to the window.
    bool type(std::uint16_t keyCode, std::uint64_t flags) {
        return desktop_.typeKeyInOwnWindow({keyCode, flags});
    }
    std::uint32_t stored(const settings::UIntKey& key) { return settings::read(defaults_, key); }
    // Beeps appear as "beep" entries in the fake desktop's journal, so counting them counts the
    // rejected keys.
    long beeps() const {
        return std::count(desktop_.journal().begin(), desktop_.journal().end(), "beep");
    }

    TempDir dir_;
    // Members are built in declaration order: the settings file needs dir_, and the registry and
    // capture need desktop_ and defaults_ to exist first.
    SettingsStore defaults_{dir_ / "defaults.json"};
    platform::FakeDesktop desktop_;
    HotkeyRegistry hotkeys_{desktop_, defaults_};
    HotkeyCapture capture_{desktop_, desktop_, desktop_, hotkeys_};
    LogCapture logs_;
    QString label_;
    // Starts at the idle title, which the checks compare against once a recording ends.
    QString button_ = "Изменить";
    QString failure_;
};

// The long name does not follow the symbols: ⌘ reads as Ctrl, ⌥ as Alt and ⌃ as Super. For
// example, 2304 gives "⌥⌘K" but "Ctrl+Alt+K". A key code with no name, such as 0x1FFFF, shows as
// "Key 131071".
TEST(HotkeyText, SymbolsInFixedOrderThenTheKeyName) {
    platform::FakeDesktop desktop;
    struct Case {
        std::uint32_t keyCode;
        std::uint32_t mask;
        const char* text;
        const char* longName;
    };
    const Case cases[] = {
        {49, 6400, "⌃⌥⌘ ", "Ctrl+Alt+Super+Space"},
        {kK, 2304, "⌥⌘K", "Ctrl+Alt+K"},
        {kK, 4608, "⌃⇧K", "Shift+Super+K"},
        {0x1FFFF, 256, "⌘Key 131071", "Ctrl+Key 131071"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(modifierSymbols(c.mask) + keyCodeToString(desktop, c.keyCode), c.text);
        EXPECT_EQ(hotkeyLongName(desktop, c.keyCode, c.mask), c.longName);
    }
    // The key name comes from the desktop's current layout and is shown upper-cased.
    desktop.setKeyName(kK, "л");  // a Russian layout
    EXPECT_EQ(keyCodeToString(desktop, kK), "Л");
    // 0x0900 equals 2304, the mask that the next test stores for Option+Command.
    EXPECT_EQ(carbonModifiers(KeyFlag::Option | KeyFlag::Command | 0x800000), 0x0900u)
        << "flags other than the four modifiers are dropped";
}

// The second case replaces the combination the first one stored, so only the first registration of
// the old 49/6400 combination has to be let go at the end.
TEST_F(HotkeyCaptureTest, RecordedCombinationIsStoredRegisteredAndShown) {
    struct Case {
        const char* name;
        std::uint64_t flags;
        std::uint32_t mask;
        const char* label;
    };
    const Case cases[] = {
        {"Option Command K", KeyFlag::Option | KeyFlag::Command, 2304, "⌥⌘K"},
        {"Shift Control K", KeyFlag::Shift | KeyFlag::Control, 4608, "⌃⇧K"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture_.startHotkeyCapture();
        EXPECT_EQ(button_, "Нажмите...");
        EXPECT_EQ(label_, "Нажмите комбинацию (Esc — отмена)");
        // The old registration stays in place until a new one succeeds, so a failed recording can
        // fall back to it.
        EXPECT_TRUE(hotkeys_.mainHotkeyRegistered()) << "the old hotkey works while recording";

        EXPECT_TRUE(type(kK, c.flags)) << "the recorded key is swallowed";
        EXPECT_FALSE(capture_.isRecordingHotkey());
        EXPECT_EQ(stored(settings::hotkeyKeyCode), kK);
        EXPECT_EQ(stored(settings::hotkeyModifiers), c.mask);
        EXPECT_EQ(label_, c.label);
        EXPECT_EQ(button_, "Изменить");
        EXPECT_TRUE(failure_.isEmpty());
        EXPECT_TRUE(desktop_.pressHotkey(kK, c.mask)) << "the new combination works at once";
        // Once recording ends, its key monitor is removed, so the same keys reach the window
        // again.
        EXPECT_FALSE(type(kK, c.flags)) << "no monitor is left behind";
    }
    EXPECT_FALSE(desktop_.pressHotkey(49, 6400)) << "the old combination is let go";
}

TEST_F(HotkeyCaptureTest, EscCancelsAndAKeyWithoutModifiersBeeps) {
    capture_.startHotkeyCapture();
    // Starting twice must not stack a second monitor: one key without modifiers then gives exactly
    // one beep.
    capture_.startHotkeyCapture();  // a second press of the button
    // A key without modifiers is swallowed and rejected, and recording goes on.
    EXPECT_TRUE(type(kB, 0));
    EXPECT_EQ(beeps(), 1) << "one monitor, one beep";
    EXPECT_TRUE(capture_.isRecordingHotkey());

    // Esc cancels even with Command held, so Esc plus a modifier can never become the hotkey.
    EXPECT_TRUE(type(kEsc, KeyFlag::Command));
    EXPECT_FALSE(capture_.isRecordingHotkey());
    // The label falls back to the current combination, and nothing is written to the settings.
    EXPECT_EQ(label_, "⌃⌥⌘ ");
    EXPECT_EQ(button_, "Изменить");
    EXPECT_FALSE(defaults_.contains(settings::hotkeyKeyCode.name));
    EXPECT_FALSE(type(kB, KeyFlag::Command)) << "keys go to the window again";

    capture_.startHotkeyCapture();
    EXPECT_TRUE(type(kB, 0));
    // The kB key with Command alone is stored as mask 256.
    EXPECT_TRUE(type(kB, KeyFlag::Command));
    EXPECT_EQ(stored(settings::hotkeyKeyCode), kB);
    EXPECT_EQ(stored(settings::hotkeyModifiers), 256u);
}

TEST_F(HotkeyCaptureTest, ClosingTheWindowCancelsTheRecording) {
    capture_.startHotkeyCapture();
    // Passing true cancels rather than keeps; the label returns to the old combination.
    capture_.stopHotkeyCapture(true);  // what the window does when it closes
    EXPECT_FALSE(type(kK, KeyFlag::Command));
    EXPECT_EQ(label_, "⌃⌥⌘ ");
    EXPECT_FALSE(defaults_.contains(settings::hotkeyKeyCode.name));
}

TEST_F(HotkeyCaptureTest, ACombinationAnotherProgramHoldsKeepsTheOldHotkey) {
    // The desktop refuses 2304 with code 10. Recording still swallows the key, but the old hotkey,
    // the label and the settings stay as they were. The failure text names the refused
    // combination, and the log carries the code.
    desktop_.takeHotkey(kK, 2304, 10);  // BadAccess: grabbed elsewhere
    capture_.startHotkeyCapture();
    EXPECT_TRUE(type(kK, KeyFlag::Option | KeyFlag::Command));
    EXPECT_FALSE(defaults_.contains(settings::hotkeyKeyCode.name));
    EXPECT_TRUE(hotkeys_.mainHotkeyRegistered());
    EXPECT_TRUE(desktop_.pressHotkey(49, 6400)) << "the old hotkey still works";
    EXPECT_EQ(label_, "⌃⌥⌘ ");
    EXPECT_EQ(failure_.toStdString(),
              "⌥⌘K занята другой программой или системой; осталась прежняя комбинация");
    EXPECT_THAT(logs_.lines(), Contains("Статус регистрации горячей клавиши: 10"));

    // Starting a new recording clears the previous failure.
    capture_.startHotkeyCapture();
    EXPECT_TRUE(failure_.isEmpty()) << "a new recording clears the failure";
}

// Where no application may have global hotkeys (Wayland) no recording
// starts: the keys typed next stay the window's, and the failure says where
// keys are bound instead of blaming another program.
TEST_F(HotkeyCaptureTest, WithoutGlobalHotkeysItSaysWhereToBindKeys) {
    // The button never switches to its recording title, and no monitor is installed.
    desktop_.setGlobalHotkeysAvailable(false);
    capture_.startHotkeyCapture();
    EXPECT_EQ(button_, "Изменить");
    EXPECT_THAT(failure_.toStdString(), ::testing::HasSubstr("«quilloai --menu»"));
    EXPECT_FALSE(type(kK, KeyFlag::Option | KeyFlag::Command)) << "no monitor took the key";
    EXPECT_FALSE(defaults_.contains(settings::hotkeyKeyCode.name));
}

}  // namespace
