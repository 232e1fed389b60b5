#pragma once

#include "platform/x11/x11_desktop.h"
#include "support/editor_process.h"
#include "support/x_server.h"

#include <QProcess>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

// The server every test of this executable runs on (openbox included).
extern XServer* gServer;

// xdotool, the user's hands, on the test display; true when it succeeded.
bool xdotool(const std::vector<std::string>& args);

// A plain X client of the test's own: another application as the server sees it.
class RawClient {
public:
    RawClient();
    ~RawClient();
    xcb_connection_t* get() const { return connection_; }
    xcb_window_t root() const { return root_; }
    xcb_atom_t atom(const char* name);
    // Takes the CLIPBOARD selection (without serving it: the count is all that moves).
    void takeClipboard();
    // The keys currently down, as the server's keymap reports them.
    bool anyKeyDown();
    // The server's time now (a property change on our window comes back stamped).
    xcb_timestamp_t serverTime();
    // Asks the clipboard's owner for `target`, stamped `time`, as a
    // clipboard manager or a paste does.
    void requestClipboard(const char* target, xcb_timestamp_t time,
                          const char* selection = "CLIPBOARD");
    // Whether the owner has answered a request (without waiting).
    bool answered();
    // Asks for `target` and waits for the owner's answer: the text it got.
    // Blocks this client only; never call it on the thread that runs the
    // owner's event loop.
    std::optional<std::string> fetchClipboard(const char* target, xcb_timestamp_t time,
                                              const char* selection = "CLIPBOARD");

private:
    xcb_window_t window();

    xcb_connection_t* connection_;
    xcb_window_t root_;
    xcb_window_t window_ = 0;
};

class X11Test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Brings the editor to the front and waits until it takes keys.
    void activate(TestEditor& editor);

    // The desktop's asynchronous calls, each driven until it answered; a
    // call that never answers fails the test.
    void setClipboard(const std::string& text);
    void clearClipboard();
    std::optional<std::string> readClipboard();
    bool awaitChange(std::int64_t baseline, int timeoutMs);
    bool awaitPasteTaken(int timeoutMs);
    void typeKey(std::uint16_t keyCode, std::uint64_t flags);

    std::unique_ptr<platform::x11::X11Desktop> desktop_;
};
