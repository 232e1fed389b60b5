#pragma once

#include "core/log.h"

#include <mutex>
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
