// The tests' main: one QApplication for the whole executable, so widgets,
// menus and queued calls work in any test.
#include <QApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    // Widgets without a screen, unless a test run asks for a real display.
    ::setenv("QT_QPA_PLATFORM", "offscreen", /*overwrite=*/0);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
