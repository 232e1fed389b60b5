// The GNOME Shell extension's tests: a private headless GNOME Shell comes
// first, then Qt on its Wayland display (the tests place a window of their
// own), then the tests. Without gnome-shell every case skips and says why.
#include "gnome/shell_fixture.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>

GnomeShell* gShell = nullptr;

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests) || !GnomeShell::installed()) {
        return RUN_ALL_TESTS();
    }
    std::unique_ptr<GnomeShell> shell;
    try {
        shell = std::make_unique<GnomeShell>(QUILLOAI_GNOME_EXTENSION_BUILD);
    } catch (const std::exception& e) {
        std::cerr << "cannot start gnome-shell: " << e.what() << "\n";
        return EXIT_FAILURE;
    }
    gShell = shell.get();
    for (const auto& [name, value] : shell->clientEnvironment()) {
        if (name == "WAYLAND_DISPLAY" || name == "XDG_RUNTIME_DIR" || name == "QT_QPA_PLATFORM" ||
            name == "DISPLAY") {
            if (value.empty()) {
                ::unsetenv(name.c_str());
            } else {
                ::setenv(name.c_str(), value.c_str(), 1);
            }
        }
    }
    int status = 0;
    {
        QApplication app(argc, argv);
        status = RUN_ALL_TESTS();
    }
    gShell = nullptr;
    return status;
}
