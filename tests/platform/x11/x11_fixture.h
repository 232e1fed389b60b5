#pragma once

#include "platform/x11/x11_desktop.h"
#include "support/x_server.h"

#include <QProcess>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The server every test of this executable runs on (openbox included).
extern XServer* gServer;

// Runs Qt's event loop until `condition` holds or `timeoutMs` passed.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 5000);

// xdotool, the user's hands, on the test display; true when it succeeded.
bool xdotool(const std::vector<std::string>& args);

// A one-line text editor in a process of its own (another application), with
// the window class it is given. It reports its text on every change.
class TestEditor {
public:
    explicit TestEditor(const std::string& windowClass);
    ~TestEditor();

    std::uint64_t window() const { return window_; }
    std::int64_t pid() const { return process_.processId(); }
    std::string text();
    void setText(const std::string& text);  // nothing selected
    void selectAll();
    void deselect();
    // Waits until the editor's own window has the focus inside its process:
    // a window the desktop activated takes keys only from then on.
    bool waitForActive(int timeoutMs = 5000);
    // Waits until the editor's text is `expected`.
    bool waitForText(const std::string& expected, int timeoutMs = 5000);

private:
    void command(const std::string& line);
    void readOutput();

    QProcess process_;
    std::string pending_;
    std::string text_;
    std::uint64_t window_ = 0;
    int acknowledged_ = 0;
    bool active_ = false;
    int sent_ = 0;
};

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
    void requestClipboard(const char* target, xcb_timestamp_t time);
    // Whether the owner has answered a request (without waiting).
    bool answered();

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

    std::unique_ptr<platform::x11::X11Desktop> desktop_;
};
