#pragma once

#include <functional>
#include <string>
#include <string_view>

// The one logging function. Every line goes to three sinks: the system log
// (syslog, info level), the console log (Qt's message log, category
// "local.Snipwell.app") and standard error as "[Snipwell] <message>\n".
// Safe to call from any thread; the message is never used as a format.
//
// The message is written escaped, as one line a terminal cannot be commanded
// by: LF, CR and tab as \n, \r, \t, the other C0 controls, DEL and bytes
// that are not UTF-8 as \xNN (\x1b), the C1 controls as \uNNNN (\u0085).
// Valid UTF-8 text stays as it is. The keys and tokens in use
// (rememberSecret, core/secret_text.h) are written as "***".
void log(std::string_view message);

// A personal or content value inside a log line (an e-mail, a uid, a prompt
// excerpt, an answer preview, copied text): written as "<private>" unless the
// program runs with QUILLOAI_LOG_PRIVATE=1, so the system journal and
// standard error do not keep what the user wrote or who they are.
std::string privateValue(std::string_view value);

// The three sinks, replaceable so tests can observe each one. A sink receives
// the escaped message without a tag; each adds its own.
struct LogSinks {
    std::function<void(std::string_view)> systemLog;
    std::function<void(std::string_view)> consoleLog;
    std::function<void(std::string_view)> standardError;
};

// The sinks the program uses when nothing else is installed.
LogSinks defaultLogSinks();

// Installs `sinks` until the returned guard is destroyed. Meant for tests;
// install before other threads log.
class ScopedLogSinks {
public:
    explicit ScopedLogSinks(LogSinks sinks);
    ~ScopedLogSinks();
    ScopedLogSinks(const ScopedLogSinks&) = delete;
    ScopedLogSinks& operator=(const ScopedLogSinks&) = delete;

private:
    const LogSinks* previous_;
    LogSinks sinks_;
};
