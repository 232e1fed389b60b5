// Desktop coordinates (origin at the bottom left of the primary screen, y up)
// against Qt's (origin at the top left of the virtual desktop, y down), on a
// layout of two screens where the primary is not at Qt's origin.
#include "platform/screen_coordinates.h"

#include <gtest/gtest.h>

namespace {

using platform::Point;
using platform::Rect;

// Qt: a 1024x768 screen at (0, 100) left of the 1280x1024 primary at (1024, 0).
const QRectF kPrimary(1024, 0, 1280, 1024);

struct PointCase {
    QPointF qt;
    Point desktop;
};

TEST(ScreenCoordinates, PointsConvertBothWays) {
    const PointCase cases[] = {
        {{1024, 1024}, {0, 0}},     // bottom left of the primary
        {{1024, 0}, {0, 1024}},     // its top left
        {{2304, 1024}, {1280, 0}},  // its bottom right corner (outside)
        {{1124, 824}, {100, 200}},  // inside
        {{0, 100}, {-1024, 924}},   // top left of the other screen
        {{10.5, 867.25}, {-1013.5, 156.75}},
    };
    for (const PointCase& c : cases) {
        EXPECT_EQ(platform::toDesktopPoint(c.qt, kPrimary), c.desktop)
            << c.qt.x() << "," << c.qt.y();
        EXPECT_EQ(platform::fromDesktopPoint(c.desktop, kPrimary), c.qt);
    }
}

struct RectCase {
    QRectF qt;
    Rect desktop;
};

TEST(ScreenCoordinates, RectsKeepTheirSizeAndFlipTheirOrigin) {
    const RectCase cases[] = {
        {kPrimary, {0, 0, 1280, 1024}},
        {QRectF(0, 100, 1024, 768), {-1024, 156, 1024, 768}},  // the other screen
        {QRectF(1024, 30, 1280, 994), {0, 0, 1280, 994}},      // primary without a top panel
        {QRectF(1100, 500, 40, 40), {76, 484, 40, 40}},        // a spinner-sized box
    };
    for (const RectCase& c : cases) {
        EXPECT_EQ(platform::toDesktopRect(c.qt, kPrimary), c.desktop);
        EXPECT_EQ(platform::fromDesktopRect(c.desktop, kPrimary), c.qt);
    }
    // A point inside a rect stays inside it after conversion.
    const Rect other = platform::toDesktopRect(QRectF(0, 100, 1024, 768), kPrimary);
    EXPECT_TRUE(other.contains(platform::toDesktopPoint(QPointF(5, 860), kPrimary)));
    EXPECT_FALSE(other.contains(platform::toDesktopPoint(QPointF(5, 90), kPrimary)));
}

}  // namespace
