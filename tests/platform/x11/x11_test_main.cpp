// The X11 tests' main: a private Xvfb with openbox comes first, then Qt on
// the xcb platform for that display, then the tests.
#include "platform_test_main.h"
#include "x11/x11_fixture.h"

#include <cstdlib>

XServer* gServer = nullptr;

int main(int argc, char** argv) {
    return runTestsOnServer(
        argc, argv, "the X server", gServer,
        [] {
            auto server =
                std::make_unique<XServer>(std::vector<std::string>{"-screen", "0", "1280x1024x24"});
            server->startWindowManager();
            return server;
        },
        [&](XServer& server) {
            ::setenv("DISPLAY", server.display().c_str(), 1);
            return runQtTests(argc, argv, "xcb");
        });
}
