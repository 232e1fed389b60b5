#pragma once
// The settings window of the real application, reached from the tray: where
// its controls are, and the mouse and keyboard that drive them.
#include "core/keyring.h"
#include "e2e/fixture.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// Where controls are, from the window's top-left corner: the tab bar 12
// pixels down, each tab's content 60 pixels down.
struct Spot {
    int x;
    int y;
};
constexpr Spot kGeneralTab{40, 26};
constexpr Spot kApiKeyField{300, 60 + 354};
constexpr Spot kAddressField{300, 60 + 418};
constexpr Spot kHotkeyButton{330, 60 + 572};
constexpr Spot kGoogleSignInButton{120, 60 + 46};
constexpr Spot kSignOutButton{410, 60 + 48};

class SettingsEndToEndTest : public EndToEndTest {
protected:
    // The application's window with this title, once it is shown.
    xcb_window_t windowTitled(const std::string& title) {
        xcb_window_t found = XCB_NONE;
        waitUntil([&] { return (found = x().viewableWindowTitled(title)) != XCB_NONE; });
        return found;
    }

    // The tray menu's entry `steps` down from the top.
    void chooseFromTray(int steps) {
        openTrayMenu();
        if (HasFatalFailure()) {
            return;
        }
        std::vector<std::string> keys = {"key", "--delay", "60"};
        for (int i = 0; i < steps; ++i) {
            keys.push_back("Down");
        }
        keys.push_back("Return");
        ASSERT_TRUE(desktop().xdotool(keys));
    }

    xcb_window_t openSettings() {
        chooseFromTray(1);
        const xcb_window_t window = windowTitled("Настройки");
        EXPECT_NE(window, XCB_NONE) << "no settings window";
        EXPECT_TRUE(app_->waitForLog("Открыты настройки"));
        return window;
    }

    void clickAt(xcb_window_t window, Spot spot) {
        const std::optional<XClient::Geometry> place = x().geometry(window);
        ASSERT_TRUE(place);
        ASSERT_TRUE(desktop().xdotool({"mousemove", std::to_string(place->x + spot.x),
                                       std::to_string(place->y + spot.y), "click", "1"}));
    }

    // Replaces the text of the field at `spot` with `text`, as typed.
    void typeInto(xcb_window_t window, Spot spot, const std::string& text) {
        clickAt(window, spot);
        ASSERT_TRUE(desktop().xdotool({"key", "--delay", "30", "ctrl+a", "BackSpace"}));
        if (!text.empty()) {
            ASSERT_TRUE(desktop().xdotool({"type", "--delay", "30", text}));
        }
    }

    std::optional<std::string> storedKey() {
        return Keyring(QUILLOAI_APP_ID).lookup("settings.apiKey").value;
    }

    std::string settingsFile() {
        std::ifstream file(root_->path() / "config" / "quilloai" / "defaults.json");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    nlohmann::json settings() { return nlohmann::json::parse(settingsFile(), nullptr, false); }
};
