#pragma once

#include "e2e/app_under_test.h"
#include "e2e/child_process.h"
#include "e2e/document_target.h"
#include "support/chat_server.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// One test of the real application on a desktop of the end-to-end suites
// (Xvfb, sway, KWin, ...): private HOME and XDG folders, the API key in the
// session's keyring, a loopback chat-completion server, then the application
// and the targets as the test asks. What the desktop adds (its environment,
// what a failed test tells of it) comes from the subclass.
class DesktopAppTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // What a client of the desktop needs in its environment; `root` is the
    // test's own folder, for a desktop that gives each test a runtime folder.
    virtual std::map<std::string, std::string> desktopEnvironment(
        const std::filesystem::path& root) const = 0;
    // What a failed test prints about the desktop before the programs' output.
    virtual void reportDesktop() {}

    // The command that starts quilloai.
    virtual std::vector<std::string> appCommand() const { return {appBinary()}; }

    // The settings file the application reads at start.
    void writeSettings(bool streamingPaste);
    // Starts quilloai with the test's environment; the caller waits for
    // what it needs of the launch.
    App& launchApp();
    // Starts quilloai and waits for its warm-up request (answers scripted
    // later go to the transforms); a fatal failure when none came.
    void startApp();

    // The log lines of the application, without the "[Snipwell] " tag.
    std::vector<std::string> appLog() const { return app_->log(); }
    std::size_t countLogStart(const std::string& prefix) const {
        return app_->countLogStart(prefix);
    }
    // Waits until transform number `run` (from 1) started by `command` (its
    // log line) has ended: its answer pasted, or an error or a failed paste
    // (false then). `eachLook` runs at every look at the log.
    bool waitForRunEnd(const std::string& command, std::size_t run,
                       std::chrono::milliseconds bound = std::chrono::seconds(60),
                       const std::function<void()>& eachLook = nullptr);

    // Keeps a target started by the subclass; a failed test prints its output.
    template <typename T>
    T& keepTarget(std::unique_ptr<T> target) {
        T& kept = *target;
        targets_.push_back(std::move(target));
        return kept;
    }
    // The folder of the next target.
    std::filesystem::path nextTargetFolder() const {
        return root_->path() / ("target-" + std::to_string(targets_.size() + 1));
    }

    std::map<std::string, std::string> environment_;
    std::unique_ptr<TempDir> root_;
    ChatServer server_;
    std::unique_ptr<App> app_;
    // Programs whose output a failed test prints, by name.
    std::vector<std::pair<std::string, const ChildProcess*>> reported_;
    std::vector<std::unique_ptr<DocumentTarget>> targets_;
};

// The document: line 2 is the sentence the user transforms.
std::string documentWithLine(const std::string& line);
inline const std::string kFirstLine = "Первая строка остаётся.";
inline const std::string kSentence = "this sentense have a error.";
inline const std::string kLastLine = "Last line stays too.";
