#pragma once

#include "e2e/app_under_test.h"
#include "e2e/child_process.h"
#include "e2e/desktop.h"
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

// The real quilloai, its log (standard error) captured line by line.
class App {
public:
    App(const std::map<std::string, std::string>& environment);

    ChildProcess& process() { return process_; }
    // The log lines, without the "[Snipwell] " tag; other output is left out.
    std::vector<std::string> log() const;
    // Waits until `line` was logged `count` times.
    bool waitForLog(const std::string& line, std::size_t count = 1,
                    std::chrono::milliseconds bound = std::chrono::seconds(15)) const;
    bool waitForLogStart(const std::string& prefix, std::size_t count = 1,
                         std::chrono::milliseconds bound = std::chrono::seconds(15)) const;
    std::size_t countLog(const std::string& line) const;

private:
    ChildProcess process_;
};

// One test: private HOME and XDG folders, the API key in the session's
// keyring, a loopback chat-completion server, then the application and the
// target applications (mousepad unless the test chooses) as the test asks.
class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    Desktop& desktop() { return *gDesktop; }
    XClient& x() { return gDesktop->x(); }
    // The application's icon, once the tray has embedded it; XCB_NONE before.
    xcb_window_t embeddedTrayIcon();
    // A window of the application that is shown over the others (a menu or
    // the spinner), other than `except`; XCB_NONE when there is none.
    xcb_window_t shownPopup(xcb_window_t except = XCB_NONE);
    // The settings file the application reads at start.
    void writeSettings(bool streamingPaste);
    // Starts quilloai and waits for the end of its launch log and its warm-up request.
    App& startApp();
    // Starts target `name` (see targets.h) with `text`; a test may start several.
    Target& startTarget(const std::string& name, const std::string& text);
    Target& startEditor(const std::string& text) { return startTarget("mousepad", text); }
    // Starts the application and the editor with the three-line document,
    // the middle line being the sentence to transform.
    void startWithDocument(bool streamingPaste);
    // The document after line 2 became `line`.
    static std::string documentWith(const std::string& line);
    // Selects line 2, presses `combo` and waits until the transform number
    // `run` (from 1) has finished.
    void transformSentence(const std::string& combo, std::size_t run);

    std::map<std::string, std::string> environment_;
    std::unique_ptr<TempDir> root_;
    ChatServer server_;
    // The first target started; others follow in targets_.
    Target* editor_ = nullptr;
    std::vector<std::unique_ptr<Target>> targets_;
    std::unique_ptr<App> app_;
};

inline const std::string kFirstLine = "Первая строка остаётся.";
inline const std::string kSentence = "this sentense have a error.";
inline const std::string kLastLine = "Last line stays too.";
