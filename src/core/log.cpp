#include "core/log.h"

#include "core/secret_text.h"
#include "core/write_all.h"

#include <QLoggingCategory>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

int syslogPriority(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return LOG_DEBUG;
        case LogLevel::warning:
            return LOG_WARNING;
        case LogLevel::error:
            return LOG_ERR;
        case LogLevel::info:
            break;
    }
    return LOG_INFO;
}

void writeSystemLog(LogLevel level, std::string_view message) {
    static std::once_flag opened;
    std::call_once(opened, [] { openlog(QUILLOAI_APP_ID, LOG_PID, LOG_USER); });
    const int priority = syslogPriority(level);
    if ((setlogmask(0) & LOG_MASK(priority)) == 0) {
        return;
    }
    const std::string line(message);
    syslog(priority, "%s", line.c_str());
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

// The length of the valid UTF-8 sequence of two to four bytes at `at`; 0
// when the bytes there are not one.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() - at < length || byte(at + 1) < low || byte(at + 1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

bool isC1Control(std::string_view text, std::size_t at, std::size_t length) {
    return length == 2 && static_cast<unsigned char>(text[at]) == 0xC2 &&
           static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

// Where the first byte that is written escaped is, or npos.
std::size_t firstToEscape(std::string_view message) {
    std::size_t at = 0;
    while (at < message.size()) {
        const auto c = static_cast<unsigned char>(message[at]);
        if (c >= 0x20 && c < 0x7F) {
            ++at;
            continue;
        }
        if (c < 0x80) {
            return at;
        }
        const std::size_t length = utf8SequenceLength(message, at);
        if (length == 0 || isC1Control(message, at, length)) {
            return at;
        }
        at += length;
    }
    return std::string_view::npos;
}

void appendCode(std::string& out, const char* format, unsigned value) {
    char code[8];
    std::snprintf(code, sizeof(code), format, value);
    out.append(code);
}

// `message` with its controls written out, from `from` (the first byte to
// escape) on: \n, \r, \t, \xNN for the other C0 controls, DEL and bytes that
// are not UTF-8, \uNNNN for the C1 controls.
std::string escaped(std::string_view message, std::size_t from) {
    std::string out(message.substr(0, from));
    out.reserve(message.size() + 16);
    std::size_t at = from;
    while (at < message.size()) {
        const auto c = static_cast<unsigned char>(message[at]);
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
            ++at;
        } else if (c == '\n') {
            out.append("\\n");
            ++at;
        } else if (c == '\r') {
            out.append("\\r");
            ++at;
        } else if (c == '\t') {
            out.append("\\t");
            ++at;
        } else if (c < 0x80) {
            appendCode(out, "\\x%02x", c);
            ++at;
        } else if (const std::size_t length = utf8SequenceLength(message, at); length == 0) {
            appendCode(out, "\\x%02x", c);
            ++at;
        } else if (isC1Control(message, at, length)) {
            appendCode(out, "\\u%04x", static_cast<unsigned char>(message[at + 1]));
            at += length;
        } else {
            out.append(message.substr(at, length));
            at += length;
        }
    }
    return out;
}

const std::shared_ptr<const LogSinks>& builtInSinks() {
    static const auto sinks = std::make_shared<const LogSinks>(defaultLogSinks());
    return sinks;
}

// Held by every line while it is written, so sinks replaced meanwhile stay
// alive until the line is out.
std::atomic<std::shared_ptr<const LogSinks>> installedSinks;

std::shared_ptr<const LogSinks> currentSinks() {
    std::shared_ptr<const LogSinks> sinks = installedSinks.load();
    return sinks != nullptr ? sinks : builtInSinks();
}

std::atomic<bool>& debugFlag() {
    static std::atomic<bool> flag{debugLogRequested()};
    return flag;
}

}  // namespace

LogSinks defaultLogSinks() {
    return LogSinks{writeSystemLog, writeConsoleLog, writeStandardError};
}

std::string privateValue(std::string_view value) {
    // Read at each call: a line is rare, and a test may turn it on or off.
    const char* shown = std::getenv("QUILLOAI_LOG_PRIVATE");
    if (shown != nullptr && std::string_view(shown) == "1") {
        return std::string(value);
    }
    return "<private>";
}

bool debugLogRequested() {
    const char* asked = std::getenv("QUILLOAI_DEBUG");
    return (asked != nullptr && std::string_view(asked) == "1") ||
           consoleCategory().isDebugEnabled();
}

bool debugLogEnabled() {
    return debugFlag().load(std::memory_order_relaxed);
}

void log(std::string_view message) {
    logAt(LogLevel::info, message);
}

void logWarning(std::string_view message) {
    logAt(LogLevel::warning, message);
}

void logError(std::string_view message) {
    logAt(LogLevel::error, message);
}

void logAt(LogLevel level, std::string_view message) {
    // A key or token in use never reaches a line, whatever path made it.
    const std::string redacted = redactRememberedSecrets(std::string(message));
    message = redacted;
    // A terminal showing the log must not obey what a server or a preview
    // wrote, and one call stays one line. Most lines have nothing to escape
    // and are passed on as they are.
    std::string escapedMessage;
    if (const std::size_t at = firstToEscape(message); at != std::string_view::npos) {
        escapedMessage = escaped(message, at);
        message = escapedMessage;
    }
    const std::shared_ptr<const LogSinks> held = currentSinks();
    const LogSinks& sinks = *held;
    if (sinks.systemLog) {
        sinks.systemLog(level, message);
    }
    if (sinks.consoleLog) {
        sinks.consoleLog(message);
    }
    if (sinks.standardError) {
        sinks.standardError(message);
    }
}

ScopedLogSinks::ScopedLogSinks(LogSinks sinks)
    : previous_(installedSinks.exchange(std::make_shared<const LogSinks>(std::move(sinks)))) {}

ScopedLogSinks::~ScopedLogSinks() {
    installedSinks.store(previous_);
}

ScopedDebugLog::ScopedDebugLog(bool enabled) : previous_(debugFlag().exchange(enabled)) {}

ScopedDebugLog::~ScopedDebugLog() {
    debugFlag().store(previous_);
}
