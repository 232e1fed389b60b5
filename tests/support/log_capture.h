#pragma once

#include "core/log.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Collects the lines given to `log` while it lives (the real sinks are off),
// and the level of each. A line another thread is still writing as the
// capture goes away lands in the capture's own storage, which that line
// keeps alive: no thread ever writes into a destroyed capture.
class LogCapture {
public:
    LogCapture()
        : state_(std::make_shared<State>()),
          guard_(LogSinks{[state = state_](LogLevel level, std::string_view line) {
                              std::lock_guard lock(state->mutex);
                              state->levels.emplace_back(level, line);
                          },
                          nullptr,
                          [state = state_](std::string_view line) {
                              std::lock_guard lock(state->mutex);
                              state->lines.emplace_back(line);
                          }}) {}

    std::vector<std::string> lines() const {
        std::lock_guard lock(state_->mutex);
        return state_->lines;
    }
    // The level the first line reading `line` was logged at; none when no
    // line reads so.
    std::optional<LogLevel> levelOf(std::string_view line) const {
        std::lock_guard lock(state_->mutex);
        for (const auto& [level, text] : state_->levels) {
            if (text == line) {
                return level;
            }
        }
        return std::nullopt;
    }
    void clear() {
        std::lock_guard lock(state_->mutex);
        state_->lines.clear();
        state_->levels.clear();
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> lines;
        std::vector<std::pair<LogLevel, std::string>> levels;
    };
    std::shared_ptr<State> state_;
    ScopedLogSinks guard_;
};

// Personal and content values are written into the log lines while it lives
// (QUILLOAI_LOG_PRIVATE=1), for tests that read them; set before the code
// under test runs on other threads.
class PrivateLogValuesShown {
public:
    PrivateLogValuesShown() {
        if (const char* before = std::getenv(kName)) {
            before_ = before;
        }
        ::setenv(kName, "1", 1);
    }
    ~PrivateLogValuesShown() {
        if (before_) {
            ::setenv(kName, before_->c_str(), 1);
        } else {
            ::unsetenv(kName);
        }
    }
    PrivateLogValuesShown(const PrivateLogValuesShown&) = delete;
    PrivateLogValuesShown& operator=(const PrivateLogValuesShown&) = delete;

private:
    static constexpr const char* kName = "QUILLOAI_LOG_PRIVATE";
    std::optional<std::string> before_;
};
