#include "transform/spinner.h"
#include "platform/fake/fake_desktop.h"

#include <gtest/gtest.h>

namespace {

using platform::Point;
using platform::Rect;
using platform::Screen;

// A 1920x1080 primary screen with a 30-point panel at the top, and a second
// screen to its right whose visible frame lacks a 40-point bar at the bottom.
const std::vector<Screen> kScreens = {
    Screen{Rect{0, 0, 1920, 1080}, Rect{0, 0, 1920, 1050}},
    Screen{Rect{1920, 0, 1280, 1024}, Rect{1920, 40, 1280, 984}},
};

TEST(SpinnerOrigin, CentredOnThePointerAndKeptInsideTheVisibleFrame) {
    struct Case {
        const char* where;
        Point pointer;
        Point origin;
    };
    const std::vector<Case> cases = {
        {"middle", {500, 500}, {478, 478}},
        {"bottom-left corner", {0, 0}, {0, 0}},
        {"top-right corner", {1919, 1079}, {1876, 1006}},
        {"on the top panel", {800, 1070}, {778, 1006}},
        {"second screen, bottom bar", {2500, 10}, {2478, 40}},
        {"second screen, right edge", {3199, 500}, {3156, 478}},
        // The top pixel row is at the primary screen's height: on no screen.
        {"top pixel row", {800, 1080}, {778, 1006}},
        {"second screen, top pixel row", {2500, 1024}, {2478, 980}},
        {"beyond every screen: the nearest", {5000, 5000}, {3156, 980}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(spinnerOrigin(c.pointer, 44, 44, kScreens), c.origin) << c.where;
    }
}

class SpinnerTest : public ::testing::Test {
protected:
    platform::FakeDesktop desktop_;
    Spinner spinner_{desktop_};
};

TEST_F(SpinnerTest, ShownAtThePointerWithoutFocusOrClicks) {
    desktop_.setScreens(kScreens);
    desktop_.setPointer({1919, 1079});
    spinner_.showSpinner();
    ASSERT_TRUE(spinner_.window());
    SpinnerPanel* panel = spinner_.window();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->size(), QSize(44, 44));
    // Bottom-left origin (1876, 1006) in Qt's top-left coordinates.
    EXPECT_EQ(panel->pos(), QPoint(1876, 1080 - 1006 - 44));
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowTransparentForInput));
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(panel->indicator()->geometry(), QRect(6, 6, 32, 32));
    EXPECT_FALSE(panel->isActiveWindow());

    spinner_.hideSpinner();
    EXPECT_FALSE(panel->isVisible());
    desktop_.setPointer({100, 100});
    spinner_.showSpinner();
    EXPECT_EQ(spinner_.window(), panel) << "made once, then shown and hidden";
    EXPECT_EQ(panel->pos(), QPoint(78, 1080 - 78 - 44));
}

// Where a floating window would take the focus from the target (Wayland),
// no spinner window is made at all.
TEST_F(SpinnerTest, NoWindowWhereItWouldTakeTheFocus) {
    desktop_.setScreens(kScreens);
    desktop_.setFloatingWindowsStayUnfocused(false);
    spinner_.showSpinner();
    spinner_.updateSpinnerPosition();
    EXPECT_FALSE(spinner_.window());
    spinner_.hideSpinner();
    EXPECT_FALSE(spinner_.window());
}

}  // namespace
