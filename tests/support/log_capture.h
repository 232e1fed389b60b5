#pragma once

#include "core/log.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Collects the lines given to `log` while it lives (the real sinks are off).
class LogCapture {
public:
    LogCapture()
        : guard_(LogSinks{nullptr, nullptr, [this](std::string_view line) {
                              std::lock_guard lock(mutex_);
                              lines_.emplace_back(line);
                          }}) {}

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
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
