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
        Answer<bool> activated;
        desktop_->activate(app, activated.callback());
        ASSERT_TRUE(activated.wait());
        EXPECT_TRUE(activated.value());
        EXPECT_EQ(desktop_->focusOf(app), platform::FocusState::Holds);
        // Reported active by the compositor when `done` runs, and it takes keys.
        const auto front = desktop_->frontmostApplication();
        ASSERT_TRUE(front);
        EXPECT_EQ(front->identifier, app.identifier);
        EXPECT_EQ(front->window, app.window);
        EXPECT_TRUE(editor->waitForActive());
    }

    EXPECT_EQ(desktop_->focusOf(*secondApp), platform::FocusState::Elsewhere);

    // A window that is gone, of an application that has another: not that
    // one, nothing is activated.
    const platform::RunningApp goneWindow{"quillo-second", 0, 999999};
    EXPECT_EQ(desktop_->focusOf(goneWindow), platform::FocusState::Gone);
    Answer<bool> gone;
    desktop_->activate(goneWindow, gone.callback());
    ASSERT_TRUE(gone.wait());
    EXPECT_FALSE(gone.value());
    EXPECT_EQ(gone.calls(), 1);
    EXPECT_EQ(desktop_->frontmostApplication()->window, firstApp->window);
}

// What Wayland does not offer: global hotkeys (the compositor's bindings run
// the application instead) and the pointer's position (the primary screen's
// centre stands for it).
TEST_F(WaylandWindowsTest, NoGlobalHotkeysNorPointer) {
    const platform::HotkeyRegistration registration = desktop_->registerHotkey(
        platform::KeyCode::Space, platform::HotkeyModifier::Command, "QuilloAI 1", [] {});
    EXPECT_FALSE(registration.registered());
    EXPECT_EQ(registration.refusal, "not available here");
    EXPECT_NE(registration.logCode, 0);
    EXPECT_TRUE(desktop_->accessibilityTrusted());
    EXPECT_TRUE(desktop_->readsSelectionWithoutCopy());

    const std::vector<platform::Screen> screens = desktop_->screens();
    ASSERT_FALSE(screens.empty());
    const platform::Rect& primary = screens.front().frame;
    EXPECT_EQ(desktop_->pointerLocation(),
              (platform::Point{primary.x + primary.width / 2, primary.y + primary.height / 2}));
}

}  // namespace
