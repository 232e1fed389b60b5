#pragma once

#include "e2e/app_under_test.h"
#include "e2e/child_process.h"
#include "e2e/desktop.h"
#include "e2e/desktop_app_test.h"
#include "e2e/stream_runs.h"
#include "e2e/targets.h"
#include "support/chat_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The desktop of this test program (started by main).
extern Desktop* gDesktop;

// One test on the X11 desktop (DesktopAppTest): the application and the
// target applications (mousepad unless the test chooses) as the test asks.
// Each test has a runtime folder of its own.
class EndToEndTest : public DesktopAppTest {
protected:
    std::map<std::string, std::string> desktopEnvironment(
        const std::filesystem::path& root) const override;
    // The windows and a screenshot of the screen.
    void reportDesktop() override;

    Desktop& desktop() { return *gDesktop; }
    XClient& x() { return gDesktop->x(); }
    // The application's icon, once the tray has embedded it; XCB_NONE before.
    xcb_window_t embeddedTrayIcon();
    // A window of the application that is shown over the others (a menu or
    // the spinner), other than `except`; XCB_NONE when there is none.
    xcb_window_t shownPopup(xcb_window_t except = XCB_NONE);
    // Clicks the application's icon in the tray and waits for its menu.
    void openTrayMenu();
    // Starts quilloai and waits for the end of its launch log and its warm-up request.
    App& startApp();
    // Starts target `name` (see targets.h) with `text`; a test may start several.
    Target& startTarget(const std::string& name, const std::string& text);
    Target& startEditor(const std::string& text) { return startTarget("mousepad", text); }
    // Starts the application and the editor with the three-line document,
    // the middle line being the sentence to transform.
    void startWithDocument(bool streamingPaste);
    // The document after line 2 became `line`.
    static std::string documentWith(const std::string& line) { return documentWithLine(line); }
    // Selects line 2, presses `combo` and waits until the transform number
    // `run` (from 1) has finished.
    void transformSentence(const std::string& combo, std::size_t run);

    // The first target started; others follow in targets_.
    Target* editor_ = nullptr;
};
