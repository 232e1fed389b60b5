#pragma once

#include "support/wait_until.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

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
        return runEventsUntil([state = state_] { return state->calls > 0; },
                              std::chrono::milliseconds(timeoutMs));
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

// A one-line text editor in a process of its own (another application), with
// the window class it is given. It reports its text on every change.
class TestEditor {
public:
    // `env` is the editor's environment (the test's own when empty); on
    // Wayland its window class is its app id.
    explicit TestEditor(const std::string& windowClass,
                        const QProcessEnvironment& env = QProcessEnvironment());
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
