// The Wayland tests' main: a private headless sway comes first, then Qt
// (offscreen: the desktop under test has its own connection), then the tests.
#include "platform_test_main.h"
#include "wayland/wayland_fixture.h"

#include <cstdlib>

SwayServer* gSway = nullptr;

int main(int argc, char** argv) {
    return runTestsOnServer(
        argc, argv, "sway", gSway, [] { return std::make_unique<SwayServer>(); },
        [&](SwayServer& sway) {
            ::setenv("WAYLAND_DISPLAY", sway.waylandDisplay().c_str(), 1);
            ::unsetenv("DISPLAY");
            return runQtTests(argc, argv, "offscreen");
        });
}
