// The Wayland end-to-end tests' main: the desktop (a headless sway with the
// key bindings, and the virtual keyboard) comes first, then the tests, which
// start the application and the targets on it. sway refuses to run as root:
// ctest runs this program through scripts/as-test-user.sh and
// scripts/test-session.sh.
#include "e2e/wayland/wayland_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    // Only the Wayland desktop: nothing reaches an X server by mistake.
    ::unsetenv("DISPLAY");
    std::unique_ptr<WaylandDesktop> desktop;
    try {
        desktop = std::make_unique<WaylandDesktop>(appBinary(), QUILLO_TEST_KEYS);
    } catch (const std::exception& e) {
        std::cerr << "cannot start the Wayland desktop: " << e.what() << "\n";
        return EXIT_FAILURE;
    }
    gWayland = desktop.get();
    const int status = RUN_ALL_TESTS();
    gWayland = nullptr;
    return status;
}
