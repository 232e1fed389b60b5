// The Wayland tests' main: a private headless sway comes first, then Qt
// (offscreen: the desktop under test has its own connection), then the tests.
#include "wayland/wayland_fixture.h"

#include <QApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>

SwayServer* gSway = nullptr;

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    std::unique_ptr<SwayServer> sway;
    try {
        sway = std::make_unique<SwayServer>();
    } catch (const std::exception& e) {
        std::cerr << "cannot start sway: " << e.what() << "\n";
        return EXIT_FAILURE;
    }
    gSway = sway.get();
    ::setenv("WAYLAND_DISPLAY", sway->waylandDisplay().c_str(), 1);
    ::unsetenv("DISPLAY");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int status = 0;
    {
        QApplication app(argc, argv);
        QApplication::setApplicationName("QuilloTests");
        status = RUN_ALL_TESTS();
    }
    gSway = nullptr;
    return status;
}
