#pragma once

#include "e2e/child_process.h"
#include "e2e/wayland/wayland_desktop.h"
#include "e2e/wayland/wayland_targets.h"
#include "support/chat_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

// The desktop of this test program (started by main).
extern WaylandDesktop* gWayland;

// The application under test: QUILLOAI_E2E_BINARY when set, else the one
// built with the tests. The desktop's key bindings run the same binary.
std::string waylandAppBinary();

// One test on the Wayland desktop: private HOME and XDG folders (the
// runtime folder is the desktop's, where the bound commands look for the
// running application), the API key in the session's keyring, a loopback
// chat-completion server, then the application and a target as the test asks.
class WaylandEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    WaylandDesktop& desktop() { return *gWayland; }
    // The settings file the application reads at start.
    void writeSettings(bool streamingPaste);
    // Starts quilloai and waits for its warm-up request.
    void startApp();
    // Starts target `name` ("qt-text", "foot") with `text` and waits for its focus.
    WaylandTarget& startTarget(const std::string& name, const std::string& text);

    // The log lines of the application, without the "[Snipwell] " tag.
    std::vector<std::string> appLog() const;
    std::size_t countLogStart(const std::string& prefix) const;
    // Waits until transform number `run` (from 1) of the bound commands has
    // ended: its answer pasted, or an error or a failed paste (false then).
    // With `focusHolder`, the application ids of the other windows that held
    // the keyboard focus meanwhile go to `focusTakenBy`.
    bool waitForRunEnd(const std::string& command, std::size_t run,
                       std::chrono::milliseconds bound = std::chrono::seconds(60),
                       const WaylandTarget* focusHolder = nullptr,
                       std::set<std::string>* focusTakenBy = nullptr);

    std::map<std::string, std::string> environment_;
    std::unique_ptr<TempDir> root_;
    ChatServer server_;
    std::unique_ptr<ChildProcess> app_;
    std::vector<std::unique_ptr<WaylandTarget>> targets_;
};

// The document: line 2 is the sentence the user transforms.
std::string waylandDocumentWith(const std::string& line);
inline const std::string kWaylandSentence = "this sentense have a error.";
// The text a recorded chat-completion request's prompt was built from.
std::string promptSelectionOf(const RecordedRequest& request);
