#pragma once

#include <string>

#include <unistd.h>

// A keyring service name of this test process alone, so tests that run side
// by side never see each other's items (nor the application's own).
inline std::string testKeyringService() {
    return std::string(QUILLOAI_APP_ID) + ".test-" + std::to_string(::getpid());
}
