// The frontmost window and activation through wlr-foreign-toplevel-management,
// between two windows of the Qt test editor.
#include "wayland/wayland_fixture.h"

namespace {

class WaylandWindowsTest : public WaylandTest {};

TEST_F(WaylandWindowsTest, ActivatesBetweenTwoWindows) {
    TestEditor first("quillo-first", clientEnvironment());
    ASSERT_TRUE(waitForFrontmost("quillo-first"));
    const auto firstApp = desktop_->frontmostApplication();
    ASSERT_TRUE(firstApp);
    EXPECT_NE(firstApp->window, 0u);

    TestEditor second("quillo-second", clientEnvironment());
    ASSERT_TRUE(waitForFrontmost("quillo-second"));
    const auto secondApp = desktop_->frontmostApplication();
    ASSERT_TRUE(secondApp);
    EXPECT_NE(secondApp->window, firstApp->window);

    for (const auto& [app, editor] : {std::pair{*firstApp, &first}, std::pair{*secondApp, &second},
                                      std::pair{*firstApp, &first}}) {
        SCOPED_TRACE(app.identifier);
        Answer<> activated;
        desktop_->activate(app, activated.callback());
        ASSERT_TRUE(activated.wait());
        // Reported active by the compositor when `done` runs, and it takes keys.
        const auto front = desktop_->frontmostApplication();
        ASSERT_TRUE(front);
        EXPECT_EQ(front->identifier, app.identifier);
        EXPECT_EQ(front->window, app.window);
        EXPECT_TRUE(editor->waitForActive());
    }

    // A window that is gone, of an application that has another: that one.
    Answer<> byApp;
    desktop_->activate(platform::RunningApp{"quillo-second", 0, 999999}, byApp.callback());
    ASSERT_TRUE(byApp.wait());
    EXPECT_EQ(desktop_->frontmostApplication()->window, secondApp->window);
    EXPECT_TRUE(second.waitForActive());

    // A window that is gone: done all the same, nothing else happens.
    Answer<> gone;
    desktop_->activate(platform::RunningApp{"nothing", 0, 999999}, gone.callback());
    EXPECT_TRUE(gone.wait());
    EXPECT_EQ(gone.calls(), 1);
}

// What Wayland does not offer: global hotkeys (the compositor's bindings run
// the application instead) and the pointer's position (the primary screen's
// centre stands for it).
TEST_F(WaylandWindowsTest, NoGlobalHotKeysNorPointer) {
    const platform::HotKeyRegistration registration = desktop_->registerHotKey(
        platform::KeyCode::Space, platform::HotKeyModifier::Command, platform::HotKeyID{1, 1});
    EXPECT_NE(registration.status, 0);
    EXPECT_FALSE(registration.ref);
    EXPECT_TRUE(desktop_->accessibilityTrusted());
    EXPECT_TRUE(desktop_->readsSelectionWithoutCopy());

    const std::vector<platform::Screen> screens = desktop_->screens();
    ASSERT_FALSE(screens.empty());
    const platform::Rect& primary = screens.front().frame;
    EXPECT_EQ(desktop_->pointerLocation(),
              (platform::Point{primary.x + primary.width / 2, primary.y + primary.height / 2}));
}

}  // namespace
