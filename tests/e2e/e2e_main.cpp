// The end-to-end tests' main: the desktop (Xvfb, openbox, trayer) comes
// first, then the tests, which start the application and the editor on it.
#include "e2e/fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    // Test discovery only lists the tests: no desktop needed.
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    std::unique_ptr<Desktop> desktop;
    try {
        desktop = std::make_unique<Desktop>();
    } catch (const std::exception& e) {
        std::cerr << "cannot start the desktop: " << e.what() << "\n";
        return EXIT_FAILURE;
    }
    gDesktop = desktop.get();
    ::setenv("DISPLAY", desktop->display().c_str(), 1);
    const int status = RUN_ALL_TESTS();
    gDesktop = nullptr;
    return status;
}
