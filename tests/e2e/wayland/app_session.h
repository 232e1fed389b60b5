#pragma once

#include "e2e/app_under_test.h"
#include "e2e/child_process.h"
#include "support/chat_server.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// One test of the real application on a Wayland desktop (sway or KWin):
// private HOME and XDG folders (the runtime folder is the desktop's, where
// `quilloai --run N` looks for the running application), the API key in the
// session's keyring, a loopback chat-completion server, then the application
// as the test asks. The desktop's environment comes from the subclass.
class WaylandAppTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // What a client of the desktop needs in its environment.
    virtual std::map<std::string, std::string> desktopEnvironment() const = 0;
    // What a failed test prints about the desktop before the programs' output.
    virtual void reportDesktop() const {}

    // The command that starts quilloai.
    virtual std::vector<std::string> appCommand() const { return {appBinary()}; }

    // The settings file the application reads at start.
    void writeSettings(bool streamingPaste);
    // Starts quilloai and waits for its warm-up request.
    void startApp();

    // The log lines of the application, without the "[Snipwell] " tag.
    std::vector<std::string> appLog() const;
    std::size_t countLogStart(const std::string& prefix) const;
    // Waits until transform number `run` (from 1) started by `command` (its
    // log line) has ended: its answer pasted, or an error or a failed paste
    // (false then). `eachLook` runs at every look at the log.
    bool waitForRunEnd(const std::string& command, std::size_t run,
                       std::chrono::milliseconds bound = std::chrono::seconds(60),
                       const std::function<void()>& eachLook = nullptr);

    std::map<std::string, std::string> environment_;
    std::unique_ptr<TempDir> root_;
    ChatServer server_;
    std::unique_ptr<ChildProcess> app_;
    // Programs whose output a failed test prints, by name.
    std::vector<std::pair<std::string, const ChildProcess*>> reported_;
};

// The document: line 2 is the sentence the user transforms.
std::string waylandDocumentWith(const std::string& line);
inline const std::string kWaylandSentence = "this sentense have a error.";
