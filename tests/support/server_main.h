#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

// The main of a test program whose tests run on a display server of their
// own (Xvfb, a headless sway, ...), started once before them. Test discovery
// only lists the tests: no server then. Otherwise `start()` starts the
// server (a std::unique_ptr of it; it throws when the server does not
// start, and the program fails with "cannot start <what>: <why>"),
// `current` points at it while `run(server)` runs the tests, and the server
// is stopped when they are over. A further desktop plugs in with a server
// class of its own and the same main.
template <typename Server, typename Start, typename Run>
int runTestsOnServer(int& argc, char** argv, const std::string& what, Server*& current, Start start,
                     Run run) {
    ::testing::InitGoogleMock(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    std::unique_ptr<Server> server;
    try {
        server = start();
    } catch (const std::exception& e) {
        std::cerr << "cannot start " << what << ": " << e.what() << "\n";
        return EXIT_FAILURE;
    }
    current = server.get();
    const int status = run(*server);
    current = nullptr;
    return status;
}
