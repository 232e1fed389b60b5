// The settings window of the real application, opened from the tray and
// driven with the mouse and the keyboard: what is changed there takes effect
// at once, in other applications too.
#include "e2e/settings_fixture.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace std::chrono_literals;

namespace {

// The window must open at 520 by 900. After the click on the General tab, Right is expected to
// move to the next tab, captured as "settings-queries", and Esc must unmap the window, which is
// polled for.
TEST_F(SettingsEndToEndTest, TheTrayOpensTheSettingsWindowAndEscClosesIt) {
    writeSettings(true);
    startApp();
    const xcb_window_t window = openSettings();
    ASSERT_NE(window, XCB_NONE);
    const std::optional<XClient::Geometry> size = x().geometry(window);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 520);
    EXPECT_EQ(size->height, 900);
    // Each screenshot captures the window's parent rather than the client window itself.
    desktop().screenshotWindow("settings-general", x().parent(window));
    clickAt(window, kGeneralTab);
    ASSERT_TRUE(desktop().xdotool({"key", "Right"}));
    desktop().screenshotWindow("settings-queries", x().parent(window));
    ASSERT_TRUE(desktop().xdotool({"key", "Escape"}));
    EXPECT_TRUE(waitUntil([&] { return !x().isViewable(window); })) << "Esc closes it";
}

TEST_F(SettingsEndToEndTest, TheTrayOpensTheAboutWindow) {
    writeSettings(true);
    startApp();
    // Two steps down the tray menu, past the settings entry one step down, is the about entry.
    chooseFromTray(2);
    const xcb_window_t about = windowTitled("О программе");
    ASSERT_NE(about, XCB_NONE) << "no about window";
    const std::optional<XClient::Geometry> size = x().geometry(about);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 360);
    EXPECT_EQ(size->height, 280);
    desktop().screenshotWindow("about", x().parent(about));
}

// The icon clicked again right after an entry was chosen by keyboard: the
// click comes within the double-click time of the one before.
TEST_F(SettingsEndToEndTest, TheTrayMenuOpensAgainRightAfterAnEntry) {
    writeSettings(true);
    startApp();
    // The settings entry has just been chosen by keyboard. chooseFromTray then opens the menu
    // again at once, and only the about window appearing shows that this worked.
    ASSERT_NE(openSettings(), XCB_NONE);
    chooseFromTray(2);
    EXPECT_NE(windowTitled("О программе"), XCB_NONE) << "no about window";
}

TEST_F(SettingsEndToEndTest, ANewHotkeyRecordedThereWorksAtOnceElsewhere) {
    startWithDocument(false);
    const xcb_window_t window = openSettings();
    ASSERT_NE(window, XCB_NONE);
    // The click starts recording in the hotkey button. ctrl+alt+k, sent with 80 ms between key
    // events, is the combination recorded.
    clickAt(window, kHotkeyButton);
    ASSERT_TRUE(desktop().xdotool({"key", "--delay", "80", "ctrl+alt+k"}));
    ASSERT_TRUE(app_->waitForLog("Статус регистрации горячей клавиши: 0", 2));
    // The file is polled until it holds 40 and 2304 for the key code and modifiers. Its text is
    // printed on failure.
    ASSERT_TRUE(waitUntil([&] {
        const nlohmann::json stored = settings();
        return stored.is_object() && stored.value("settings.hotkeyKeyCode", 0) == 40 &&
               stored.value("settings.hotkeyModifiers", 0) == 2304;
    })) << settingsFile();

    ASSERT_TRUE(editor_->activate());
    ASSERT_TRUE(editor_->waitForFocus());
    editor_->selectLine(2);
    ASSERT_TRUE(desktop().pressHotkey("ctrl+alt+k"));
    EXPECT_TRUE(app_->waitForLog("Нажата горячая клавиша"));
    EXPECT_TRUE(waitUntil([this] { return shownPopup() != XCB_NONE; })) << "no action menu";
    desktop().xdotool({"key", "Escape"});
}

TEST_F(SettingsEndToEndTest, AKeyTypedThereIsKeptInTheKeyringAndUsedNext) {
    startWithDocument(false);
    const xcb_window_t window = openSettings();
    ASSERT_NE(window, XCB_NONE);
    // The typed key must reach the keyring under "settings.apiKey", while neither the settings
    // file nor any log line may contain it.
    typeInto(window, kApiKeyField, "sk-from-the-window");
    ASSERT_TRUE(waitUntil([this] { return storedKey() == "sk-from-the-window"; }))
        << "the key never reached the Secret Service";
    EXPECT_EQ(settingsFile().find("sk-from-the-window"), std::string::npos);
    for (const std::string& line : app_->log()) {
        EXPECT_EQ(line.find("sk-from-the-window"), std::string::npos) << line;
    }

    // A scripted reply is queued before the transform. At least two requests must be recorded, and
    // only the last is checked for the new key as its bearer token.
    server_.enqueue(ScriptedResponse::body(
        200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Fixed."}}]})"));
    ASSERT_TRUE(editor_->activate());
    transformSentence("ctrl+alt+super+1", 1);
    const std::vector<RecordedRequest> requests = server_.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests.back().header("Authorization"), "Bearer sk-from-the-window");
}

TEST_F(SettingsEndToEndTest, AnAddressTypedThereSendsTheNextTransformThereWithoutAKey) {
    startWithDocument(false);
    ChatServer local;
    local.enqueue(ScriptedResponse::body(
        200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Local."}}]})"));
    const xcb_window_t window = openSettings();
    ASSERT_NE(window, XCB_NONE);
    // The key field is emptied before the address is typed. The test waits both for the address in
    // the file and for the keyring entry to be gone, so the transform runs on the new settings.
    typeInto(window, kApiKeyField, "");
    typeInto(window, kAddressField, local.baseURL() + "/v1");
    ASSERT_TRUE(waitUntil([&] {
        const nlohmann::json stored = settings();
        return stored.is_object() &&
               stored.value("settings.openAIBaseURL", std::string()) == local.baseURL() + "/v1";
    })) << settingsFile();
    ASSERT_TRUE(waitUntil([this] { return !storedKey().has_value(); }));

    // The count on the main server is taken first, so an unchanged count proves nothing went
    // there. The local server must get a request at /v1/chat/completions with no Authorization
    // header, and the editor must end up holding documentWith("Local.").
    const std::size_t before = server_.requests().size();
    ASSERT_TRUE(editor_->activate());
    transformSentence("ctrl+alt+super+1", 1);
    ASSERT_TRUE(local.waitForRequests(1));
    EXPECT_EQ(local.requests().front().header("Authorization"), std::nullopt);
    EXPECT_EQ(local.requests().front().path, "/v1/chat/completions");
    EXPECT_EQ(server_.requests().size(), before);
    EXPECT_EQ(editor_->waitForContents(documentWith("Local.")), documentWith("Local."));
}

}  // namespace
