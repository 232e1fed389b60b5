#pragma once

#include "e2e/child_process.h"
#include "e2e/x_client.h"
#include "support/wait_until.h"
#include "support/x_server.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The user's desktop for one test program: Xvfb, openbox and a tray host
// (trayer), in that order, each waited for. Stopped in reverse order.
class Desktop {
public:
    Desktop();
    ~Desktop();

    const std::string& display() const { return server_.display(); }
    XClient& x() { return *client_; }

    // xdotool, the user's hands; true when it succeeded.
    bool xdotool(const std::vector<std::string>& args);
    // Presses the keys of `combo` ("ctrl+alt+super+1") and holds them, then
    // releases them, as a person does.
    bool pressHotkey(const std::string& combo);
    // Triple-clicks the first button at (x, y), root coordinates: a line is selected.
    bool tripleClick(int x, int y);
    // The text held by `selection` ("PRIMARY", "CLIPBOARD") as UTF-8, read
    // with xclip like any other client does; nothing when nobody holds text.
    std::optional<std::string> readSelection(const std::string& selection);
    // The whole screen as a PNG under the screenshot folder (see
    // QUILLOAI_E2E_SHOTS); a failure is reported, never fatal.
    void screenshot(const std::string& name);
    // One window (with its frame, when given the frame) the same way.
    void screenshotWindow(const std::string& name, std::uint32_t window);

private:
    XServer server_;
    std::unique_ptr<XClient> client_;
    std::unique_ptr<ChildProcess> trayer_;
    // `window`: an X window id, or "root".
    void capture(const std::string& name, const std::string& window);
};
