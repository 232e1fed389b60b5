#pragma once

#include "e2e/child_process.h"
#include "support/chat_server.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

// What the end-to-end suites of every desktop give the application under
// test, and read back from it.

// QUILLOAI_E2E_BINARY when set, else the quilloai built with the tests.
std::string appBinary();

// HOME and the XDG config, data and cache folders of its own below `root`
// (made here), the loopback chat server as OpenAI (`chatBaseURL`), GLib's
// settings in memory and no accessibility bus: the environment of the
// application under test, before the desktop's own variables.
std::map<std::string, std::string> appHomeEnvironment(const std::filesystem::path& root,
                                                      const std::string& chatBaseURL);

// The settings file the application below `root` reads at start: OpenAI
// with the model "gpt-test", answers streamed or whole.
void writeAppSettings(const std::filesystem::path& root, bool streamingPaste);

// A whole (not streamed) chat-completion answer holding `content`.
ScriptedResponse wholeChatAnswer(const std::string& content);

// The text a recorded chat-completion request's prompt was built from.
std::string selectedTextOf(const RecordedRequest& request);

// The real quilloai, its log (standard error) captured line by line.
class App {
public:
    App(const std::vector<std::string>& command,
        const std::map<std::string, std::string>& environment);
    explicit App(const std::map<std::string, std::string>& environment)
        : App({appBinary()}, environment) {}

    ChildProcess& process() { return process_; }
    const ChildProcess& process() const { return process_; }
    // The log lines, without the "[Snipwell] " tag; other output is left out.
    std::vector<std::string> log() const;
    // Waits until `line` was logged `count` times.
    bool waitForLog(const std::string& line, std::size_t count = 1,
                    std::chrono::milliseconds bound = std::chrono::seconds(15)) const;
    bool waitForLogStart(const std::string& prefix, std::size_t count = 1,
                         std::chrono::milliseconds bound = std::chrono::seconds(15)) const;
    std::size_t countLog(const std::string& line) const;
    std::size_t countLogStart(const std::string& prefix) const;

private:
    ChildProcess process_;
};
