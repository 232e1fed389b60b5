// The end-to-end tests' main: the desktop (Xvfb, openbox, trayer) comes
// first, then the tests, which start the application and the editor on it.
#include "e2e/fixture.h"
#include "support/server_main.h"

#include <cstdlib>

int main(int argc, char** argv) {
    return runTestsOnServer(
        argc, argv, "the desktop", gDesktop, [] { return std::make_unique<Desktop>(); },
        [](Desktop& desktop) {
            ::setenv("DISPLAY", desktop.display().c_str(), 1);
            return RUN_ALL_TESTS();
        });
}
