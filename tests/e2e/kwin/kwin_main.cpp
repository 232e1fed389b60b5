// The KWin end-to-end tests' main: the session (KWin, the portal, the bus)
// is set up by tests/e2e/kwin/run-kwin-e2e.sh, which runs this program in it.
// Only the Wayland desktop: nothing reaches an X server by mistake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    ::unsetenv("DISPLAY");
    // A helper that ended is seen by its answers, not by a signal.
    std::signal(SIGPIPE, SIG_IGN);
    return RUN_ALL_TESTS();
}
