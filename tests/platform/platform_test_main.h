#pragma once

#include "support/server_main.h"

#include <QApplication>

#include <cstdlib>

// The desktop tests' run once their server is up: Qt on `qpaPlatform`, one
// QApplication for the whole program, then the tests.
inline int runQtTests(int& argc, char** argv, const char* qpaPlatform) {
    ::setenv("QT_QPA_PLATFORM", qpaPlatform, 1);
    QApplication app(argc, argv);
    QApplication::setApplicationName("QuilloTests");
    return RUN_ALL_TESTS();
}
