#pragma once

#include "platform/wayland/wayland_desktop.h"
#include "support/editor_process.h"
#include "support/sway_server.h"

#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The compositor every test of this executable runs on.
extern SwayServer* gSway;

// The environment of a client of the test compositor: Qt on Wayland.
QProcessEnvironment clientEnvironment();

// Runs a client of the compositor (wl-copy, wl-paste) to its end while Qt's
// event loop runs, so the desktop serves it meanwhile; its exit status and
// standard output, or nothing when it did not end within `timeoutMs`.
struct ClientResult {
    int status = -1;
    std::string out;
};
std::optional<ClientResult> runClient(const std::vector<std::string>& command,
                                      int timeoutMs = 10000);

// A client left running (wl-copy --foreground, foot, gedit), stopped by its
// process id when the object goes away.
class RunningClient {
public:
    // Its output goes to `output` when named.
    explicit RunningClient(const std::vector<std::string>& command, const std::string& output = {});
    ~RunningClient();
    RunningClient(const RunningClient&) = delete;
    RunningClient& operator=(const RunningClient&) = delete;

private:
    pid_t pid_;
};

class WaylandTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The desktop's asynchronous calls, each driven until it answered; a
    // call that never answers fails the test.
    void setClipboard(const std::string& text);
    void setSelection(const std::string& text);
    void clearClipboard();
    std::optional<std::string> readClipboard();
    std::optional<std::string> readSelection();
    bool awaitChange(std::int64_t baseline, int timeoutMs);
    void typeKey(std::uint16_t keyCode, std::uint64_t flags = 0);
    // Waits until the frontmost window has `appId`.
    bool waitForFrontmost(const std::string& appId, int timeoutMs = 10000);

    std::unique_ptr<platform::wayland::WaylandDesktop> desktop_;
};
