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
#include <tuple>
#include <vector>

// The server every test of this executable runs on (openbox included).
extern XServer* gServer;

// Runs Qt's event loop until `condition` holds or `timeoutMs` passed. The
// loop sleeps only in its wait for events, so timers and X events are
// handled the moment they are due, as in the application.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 5000);

// What an asynchronous call of the desktop answered: how often its callback
// ran, and with what the last time. Outlives the test body safely.
template <typename... Args>
class Answer {
public:
    std::function<void(Args...)> callback() const {
        return [state = state_](Args... args) {
            ++state->calls;
            state->values.emplace(std::move(args)...);
        };
    }
    int calls() const { return state_->calls; }
    bool answered() const { return state_->calls > 0; }
    // Runs the event loop until the callback ran (bounded).
    bool wait(int timeoutMs = 5000) const {
        return waitFor([state = state_] { return state->calls > 0; }, timeoutMs);
    }
    // The argument of the last call (one-argument callbacks).
    const auto& value() const { return std::get<0>(*state_->values); }

private:
    struct State {
        int calls = 0;
        std::optional<std::tuple<Args...>> values;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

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
