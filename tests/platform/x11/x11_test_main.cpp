// The X11 tests' main: a private Xvfb with openbox comes first, then Qt on
// the xcb platform for that display, then the tests.
#include "x11/x11_fixture.h"

#include <QApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>

XServer* gServer = nullptr;

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    // Test discovery only lists the tests: no server needed.
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    std::unique_ptr<XServer> server;
    try {
        server =
            std::make_unique<XServer>(std::vector<std::string>{"-screen", "0", "1280x1024x24"});
        server->startWindowManager();
    } catch (const std::exception& e) {
        std::cerr << "cannot start the X server: " << e.what() << "\n";
        return EXIT_FAILURE;
    }
    gServer = server.get();
    ::setenv("DISPLAY", server->display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    int status = 0;
    {
        QApplication app(argc, argv);
        QApplication::setApplicationName("QuilloTests");
        status = RUN_ALL_TESTS();
    }
    gServer = nullptr;
    return status;
}
