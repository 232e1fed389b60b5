#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

// How much a line matters. The system log files each line at its priority
// (LOG_DEBUG, LOG_INFO, LOG_WARNING, LOG_ERR); the console log and standard
// error write every line the same way.
enum class LogLevel { debug, info, warning, error };

// The logging functions. Every line goes to three sinks: the system log
// (syslog, at the line's priority), the console log (Qt's message log,
// category "local.Snipwell.app") and standard error as
// "[Snipwell] <message>\n". Safe to call from any thread; the message is
// never used as a format.
//
// The message is written escaped, as one line a terminal cannot be commanded
// by: LF, CR and tab as \n, \r, \t, the other C0 controls, DEL and bytes
// that are not UTF-8 as \xNN (\x1b), the C1 controls as \uNNNN (\u0085).
// Valid UTF-8 text stays as it is. The keys and tokens in use
// (rememberSecret, core/secret_text.h) are written as "***".
void log(std::string_view message);  // an ordinary line: info
void logWarning(std::string_view message);
void logError(std::string_view message);
void logAt(LogLevel level, std::string_view message);

// Whether debug lines are written: QUILLOAI_DEBUG=1 or the Qt logging rule
// "local.Snipwell.app.debug=true", read once, at the first debug line.
bool debugLogEnabled();

// A debug line, built by `makeMessage` only when debug lines are written:
// off, it costs one flag check.
template <typename MakeMessage>
void logDebug(MakeMessage&& makeMessage) {
    if (debugLogEnabled()) {
        logAt(LogLevel::debug, makeMessage());
    }
}

// What turns debug lines on, read from the environment and Qt's logging rules
// now; debugLogEnabled() keeps its first answer.
bool debugLogRequested();

// A personal or content value inside a log line (an e-mail, a uid, a prompt
// excerpt, an answer preview, copied text): written as "<private>" unless the
// program runs with QUILLOAI_LOG_PRIVATE=1, so the system journal and
// standard error do not keep what the user wrote or who they are.
std::string privateValue(std::string_view value);

// The three sinks, replaceable so tests can observe each one. A sink receives
// the escaped message without a tag; each adds its own. The system log also
// receives the line's level.
struct LogSinks {
    std::function<void(LogLevel, std::string_view)> systemLog;
    std::function<void(std::string_view)> consoleLog;
    std::function<void(std::string_view)> standardError;
};

// The sinks the program uses when nothing else is installed.
LogSinks defaultLogSinks();

// Installs `sinks` until the returned guard is destroyed. Meant for tests;
// install before other threads log. A line being written while the guard
// goes away still finishes with these sinks: they live until it is written.
class ScopedLogSinks {
public:
    explicit ScopedLogSinks(LogSinks sinks);
    ~ScopedLogSinks();
    ScopedLogSinks(const ScopedLogSinks&) = delete;
    ScopedLogSinks& operator=(const ScopedLogSinks&) = delete;

private:
    std::shared_ptr<const LogSinks> previous_;
};

// Debug lines on or off while it lives, whatever the environment says. Meant
// for tests.
class ScopedDebugLog {
public:
    explicit ScopedDebugLog(bool enabled);
    ~ScopedDebugLog();
    ScopedDebugLog(const ScopedDebugLog&) = delete;
    ScopedDebugLog& operator=(const ScopedDebugLog&) = delete;

private:
    bool previous_;
};
