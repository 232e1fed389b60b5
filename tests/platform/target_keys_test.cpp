// Which keys copy and paste in which application: never Ctrl+C to a terminal.
#include "platform/target_keys.h"

#include "core/settings_keys.h"
#include "core/settings_store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace KeyFlag = platform::KeyFlag;
using platform::TargetKeys;
using Stroke = TargetKeys::Stroke;

const Stroke kCtrlC{8, KeyFlag::Command};
const Stroke kCtrlShiftC{8, KeyFlag::Command | KeyFlag::Shift};
const Stroke kCtrlV{9, KeyFlag::Command};
const Stroke kCtrlShiftV{9, KeyFlag::Command | KeyFlag::Shift};
const Stroke kShiftInsert{114, KeyFlag::Shift};

const TargetKeys kStandard{kCtrlC, kCtrlV, false};
// Terminals get whole answers, never streamed pieces.
const TargetKeys kTerminal{kCtrlShiftC, kCtrlShiftV, false, 1, true};
const TargetKeys kPrimary{std::nullopt, kShiftInsert, true, 1, true};
// Looks at a paste, then takes it, and gets whole answers.
const TargetKeys kChromium{kCtrlC, kCtrlV, false, 2, true};

// Each case gets its own TempDir, so defaults.json is absent until writeSettings creates it.
class TargetKeysTest : public ::testing::Test {
protected:
    // The settings file as a user would write it by hand.
    void writeSettings(const std::string& json) { std::ofstream(dir_ / "defaults.json") << json; }
    // The keys of `windowClass` with the user's list as the settings hold it.
    TargetKeys targetKeysFor(const std::string& windowClass) {
        // settings::read runs on every call, after any writeSettings earlier in the case.
        return platform::targetKeysFor(windowClass,
                                       settings::read(defaults_, settings::windowKeys));
    }

    TempDir dir_;
    SettingsStore defaults_{dir_ / "defaults.json"};
};

TEST_F(TargetKeysTest, EachApplicationGetsItsKeysAndTerminalsNeverCtrlC) {
    const std::vector<std::pair<std::string, TargetKeys>> cases = {
        {"XTerm", kPrimary},
        {"xterm", kPrimary},
        {"Xfce4-terminal", kTerminal},
        {"Lxterminal", kTerminal},
        {"URxvt", kTerminal},
        {"Gnome-terminal", kTerminal},
        {"konsole", kTerminal},
        {"kitty", kTerminal},
        {"Alacritty", kTerminal},
        {"Tilix", kTerminal},
        {"Terminator", kTerminal},
        {"st-256color", kTerminal},
        {"org.wezfurlong.wezterm", kTerminal},
        // Wayland app ids.
        {"foot", kTerminal},
        {"org.gnome.Console", kTerminal},
        {"org.kde.konsole", kTerminal},
        {"Mousepad", kStandard},
        {"Gedit", kStandard},
        {"Chromium", kChromium},
        {"Google-chrome", kChromium},
        {"firefox-esr", kStandard},
        {"", kStandard},
        {"xterminal-like", kStandard},
    };
    // "XTerm" and "xterm" both give kPrimary, while "xterminal-like" and the empty class give
    // kStandard, so a name that only begins with a terminal's name is not taken for it.
    for (const auto& [windowClass, keys] : cases) {
        EXPECT_EQ(targetKeysFor(windowClass), keys) << windowClass;
    }
}

TEST_F(TargetKeysTest, UsersListComesFirstAndBadEntriesAreSkipped) {
    // "Foot" matches the lowercase class foot. The Gedit entry names an unknown stroke, Kate has
    // no keys, and the string and the numeric class are not valid entries, so each of those falls
    // back to the built-in keys.
    writeSettings(R"({"settings.windowKeys": [
        {"class": "Foot", "copy": "ctrl+shift+c", "paste": "ctrl+shift+v"},
        {"class": "Mousepad", "copy": "primary", "paste": "shift+insert"},
        {"class": "XTerm", "copy": "ctrl+c", "paste": "ctrl+v"},
        {"class": "Gedit", "copy": "ctrl+z", "paste": "ctrl+v"},
        {"class": "Kate"},
        "not an entry",
        {"class": 5, "copy": "ctrl+c", "paste": "ctrl+v"}
    ]})");
    EXPECT_EQ(targetKeysFor("foot"), kTerminal);
    EXPECT_EQ(targetKeysFor("Mousepad"), kPrimary);
    EXPECT_EQ(targetKeysFor("XTerm"), kStandard) << "the user's word wins";
    EXPECT_EQ(targetKeysFor("Gedit"), kStandard) << "an unknown stroke is skipped";
    EXPECT_EQ(targetKeysFor("Kate"), kStandard);
    // A class the user did not list keeps its built-in keys.
    EXPECT_EQ(targetKeysFor("konsole"), kTerminal);
}

TEST_F(TargetKeysTest, UsersKeysForABrowserStillWaitForItsSecondFetch) {
    writeSettings(R"({"settings.windowKeys": [
        {"class": "Chromium", "copy": "primary", "paste": "shift+insert"}
    ]})");
    // The user's strokes and primary flag replace the browser's, but the fetch count of 2 and
    // whole answers from the built-in Chromium keys remain.
    EXPECT_EQ(targetKeysFor("Chromium"), (TargetKeys{std::nullopt, kShiftInsert, true, 2, true}));
}

TEST_F(TargetKeysTest, ASettingThatIsNotAListIsIgnored) {
    // An object instead of a list is ignored as a whole: Mousepad stays standard and XTerm keeps
    // its built-in keys.
    writeSettings(R"({"settings.windowKeys": {"class": "Mousepad", "copy": "primary"}})");
    EXPECT_EQ(targetKeysFor("Mousepad"), kStandard);
    EXPECT_EQ(targetKeysFor("XTerm"), kPrimary);
}

}  // namespace
