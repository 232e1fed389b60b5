// The Wayland end-to-end tests' main: the desktop (a headless sway with the
// key bindings, and the virtual keyboard) comes first, then the tests, which
// start the application and the targets on it. sway refuses to run as root:
// ctest runs this program through scripts/as-test-user.sh and
// scripts/test-session.sh.
#include "e2e/wayland/wayland_fixture.h"
#include "support/server_main.h"

#include <cstdlib>

int main(int argc, char** argv) {
    return runTestsOnServer(
        argc, argv, "the Wayland desktop", gWayland,
        [] {
            // Only the Wayland desktop: nothing reaches an X server by mistake.
            ::unsetenv("DISPLAY");
            return std::make_unique<WaylandDesktop>(appBinary(), QUILLO_TEST_KEYS);
        },
        [](WaylandDesktop&) { return RUN_ALL_TESTS(); });
}
