#include "core/log.h"

#include "core/write_all.h"

#include <QLoggingCategory>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include <syslog.h>
#include <unistd.h>

namespace {

constexpr std::string_view kTag = "[Snipwell] ";

// Info lines of this category are off unless the user enables them
// (QT_LOGGING_RULES="local.Snipwell.app.info=true"), so the console sink does
// not print every line a second time on standard error by default.
Q_LOGGING_CATEGORY(consoleCategory, QUILLOAI_APP_ID ".app", QtWarningMsg)

void writeSystemLog(std::string_view message) {
    static std::once_flag opened;
    std::call_once(opened, [] { openlog(QUILLOAI_APP_ID, LOG_PID, LOG_USER); });
    if ((setlogmask(0) & LOG_MASK(LOG_INFO)) == 0) {
        return;
    }
    const std::string line(message);
    syslog(LOG_INFO, "%s", line.c_str());
}

void writeConsoleLog(std::string_view message) {
    if (!consoleCategory().isInfoEnabled()) {
        return;
    }
    std::string line(kTag);
    line.append(message);
    QMessageLogger(nullptr, 0, nullptr, consoleCategory().categoryName()).info("%s", line.c_str());
}

void writeStandardError(std::string_view message) {
    std::string line;
    line.reserve(kTag.size() + message.size() + 1);
    line.append(kTag).append(message).push_back('\n');
    // One write keeps the line whole when threads log at the same time.
    writeAll(STDERR_FILENO, line);
}

const LogSinks& builtInSinks() {
    static const LogSinks sinks = defaultLogSinks();
    return sinks;
}

std::atomic<const LogSinks*> installedSinks{nullptr};

const LogSinks& currentSinks() {
    const LogSinks* sinks = installedSinks.load(std::memory_order_acquire);
    return sinks != nullptr ? *sinks : builtInSinks();
}

}  // namespace

LogSinks defaultLogSinks() {
    return LogSinks{writeSystemLog, writeConsoleLog, writeStandardError};
}

void log(std::string_view message) {
    const LogSinks& sinks = currentSinks();
    if (sinks.systemLog) {
        sinks.systemLog(message);
    }
    if (sinks.consoleLog) {
        sinks.consoleLog(message);
    }
    if (sinks.standardError) {
        sinks.standardError(message);
    }
}

ScopedLogSinks::ScopedLogSinks(LogSinks sinks)
    : previous_(installedSinks.load(std::memory_order_acquire)), sinks_(std::move(sinks)) {
    installedSinks.store(&sinks_, std::memory_order_release);
}

ScopedLogSinks::~ScopedLogSinks() {
    installedSinks.store(previous_, std::memory_order_release);
}
