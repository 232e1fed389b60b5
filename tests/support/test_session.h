#pragma once

#include <cstdlib>
#include <string>

// Whether this process runs inside scripts/test-session.sh: a private HOME,
// D-Bus session bus and keyring of its own. Tests that store the
// application's own keyring item, or start its binary, skip outside it, so
// they never touch a developer's real session.
inline bool inPrivateTestSession() {
    const char* root = std::getenv("QUILLOAI_TEST_SESSION");
    const char* home = std::getenv("HOME");
    return root != nullptr && *root != '\0' && home != nullptr &&
           std::string(home) == std::string(root) + "/home";
}

#define QUILLO_REQUIRE_TEST_SESSION()                                                    \
    do {                                                                                 \
        if (!inPrivateTestSession()) {                                                   \
            GTEST_SKIP() << "needs the private session of scripts/test-session.sh (its " \
                            "own keyring); run the tests with scripts/run-tests.sh";     \
        }                                                                                \
    } while (false)
