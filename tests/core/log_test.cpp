/*
 * Tests the logging front end: log, logWarning, logError, logAt and logDebug should each send one
 * line to the system, console and standard-error sinks installed by ScopedLogSinks. In that line,
 * control characters and malformed UTF-8 are escaped and values wrapped by privateValue are
 * masked. StderrCapture points file descriptor 2 at a pipe so the bytes actually written to
 * standard error can be compared, and take must be called before the capture goes away to see
 * them. Debug output is checked both through ScopedDebugLog and through debugLogRequested, which
 * reads an environment variable and Qt's filter rules. Each test that changes the environment or
 * Qt's rules puts them back before it ends.
 */
#include "core/log.h"

#include <QLoggingCategory>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <utility>

#include <fcntl.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;

// Points standard error at a pipe while it lives and hands back what was written.
class StderrCapture {
public:
    // The read end is made non-blocking so take can drain it without knowing how much was written.
    // The write end is enlarged to 1 MiB because nothing reads the pipe until take, and a test
    // writing more than the pipe holds would block inside log. Descriptor 2 is saved with dup
    // before dup2 replaces it, so restore can put the original back.
    StderrCapture() {
        EXPECT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
        ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
        ::fcntl(pipe_[1], F_SETPIPE_SZ, 1 << 20);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(pipe_[1], STDERR_FILENO);
    }
    // restore is guarded by saved_, so destroying the capture after take does nothing more.
    ~StderrCapture() { restore(); }

    // restore runs first: once descriptor 2 is back and pipe_[1] is closed, no descriptor writes
    // into the pipe, so read returns 0 after the last byte and the loop ends. A second call finds
    // the pipe already drained and returns an empty string.
    std::string take() {
        restore();
        std::string out;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(pipe_[0], buffer, sizeof buffer)) > 0) {
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }

private:
    // Puts the saved descriptor back on 2 and closes this object's write end; saved_ set to -1
    // makes later calls do nothing.
    void restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            ::close(pipe_[1]);
            saved_ = -1;
        }
    }
    // pipe_[0] is the read end that take drains, and pipe_[1] is the write end that replaces
    // standard error.
    int pipe_[2] = {-1, -1};
    // -1 means there is nothing to restore, either before the constructor's dup or after restore
    // has run.
    int saved_ = -1;
};

// LogSinks is filled in the order system, console, standard error; only the last is set, to the
// real writer, so captured output comes from that writer alone.
LogSinks standardErrorOnly() {
    return LogSinks{nullptr, nullptr, defaultLogSinks().standardError};
}

// Each line is expected as the tag, one space, the message bytes and a newline. An empty message
// still gives a tag line, UTF-8 passes through byte for byte, and printf-style directives are
// written literally rather than interpreted.
TEST(Log, WritesExactBytesToStandardError) {
    struct Case {
        std::string message;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", "[Snipwell] \n"},
        {"Приложение запущено",
         "[Snipwell] \xD0\x9F\xD1\x80\xD0\xB8\xD0\xBB\xD0\xBE\xD0\xB6\xD0\xB5"
         "\xD0\xBD\xD0\xB8\xD0\xB5 \xD0\xB7\xD0\xB0\xD0\xBF\xD1\x83\xD1\x89"
         "\xD0\xB5\xD0\xBD\xD0\xBE\n"},
        {"100%s done %d %n", "[Snipwell] 100%s done %d %n\n"},
    };
    for (const Case& c : cases) {
        // Sinks and capture are rebuilt per case, so each take sees only that case's line.
        ScopedLogSinks sinks(standardErrorOnly());
        StderrCapture capture;
        log(c.message);
        EXPECT_EQ(capture.take(), c.expected) << c.message;
    }
}

// A terminal showing the log obeys no sequence a server or a preview wrote,
// and one call stays one line.
struct EscapeCase {
    const char* name;
    // message is the raw input; written is what every sink receives, without the tag or the
    // newline that standard error adds.
    std::string message;
    std::string written;
};

const std::vector<EscapeCase>& escapeCases() {
    static const std::vector<EscapeCase> cases = {
        {"line breaks and tab", "раз\nдва\r\nтри\tчетыре", "раз\\nдва\\r\\nтри\\tчетыре"},
        {"escape sequences", "ответ=\"\x1b[201~\x1b]0;title\x07\"",
         "ответ=\"\\x1b[201~\\x1b]0;title\\x07\""},
        {"NUL and other C0", "a\0b\x01\x1f"s, "a\\x00b\\x01\\x1f"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"C1 controls",
         "a\xC2\x85"
         "b\xC2\x9B"
         "c\xC2\x80",
         "a\\u0085b\\u009bc\\u0080"},
        {"not UTF-8",
         "a\xFF"
         "b\xC3(\xE2\x82 \xED\xA0\x80",
         "a\\xffb\\xc3(\\xe2\\x82 \\xed\\xa0\\x80"},
        {"character cut at the end", "ж\xD0", "ж\\xd0"},
        {"Cyrillic, emoji and no-break space untouched", "Привет 🎄👋🏽 €\xC2\xA0!",
         "Привет 🎄👋🏽 €\xC2\xA0!"},
        {"backslash and percent as they are", "C:\\x 100% %s", "C:\\x 100% %s"},
    };
    // The static vector is built on first use and shared by both tests.
    return cases;
}

// All three sinks get the same escaped text, and none of them gets the tag.
TEST(Log, EverySinkWritesControlsEscaped) {
    for (const EscapeCase& c : escapeCases()) {
        std::vector<std::string> seen;
        // One collector fills both the console and standard-error slots, so seen ends with three
        // copies of the line.
        auto collect = [&seen](std::string_view message) { seen.emplace_back(message); };
        auto collectSystem = [&seen](LogLevel, std::string_view message) {
            seen.emplace_back(message);
        };
        ScopedLogSinks sinks(LogSinks{collectSystem, collect, collect});
        log(c.message);
        EXPECT_EQ(seen, std::vector<std::string>(3, c.written)) << c.name;
    }
}

// Running every escape case through one capture checks that embedded newlines never split a call
// into several lines: the output must be exactly one tagged line per call, in call order.
TEST(Log, StandardErrorGetsOneEscapedLinePerCall) {
    std::string expected;
    ScopedLogSinks sinks(standardErrorOnly());
    StderrCapture capture;
    for (const EscapeCase& c : escapeCases()) {
        log(c.message);
        expected += "[Snipwell] " + c.written + "\n";
    }
    EXPECT_EQ(capture.take(), expected);
}

// Eight threads each log 200 lines. On standard error a line is 11 bytes of tag, 2 of thread
// prefix, 300 of payload and a newline, 314 bytes in all, so about 502 KB in total. That fits the
// capture pipe's 1 MiB, so no writer blocks.
TEST(Log, LinesFromManyThreadsStayWhole) {
    ScopedLogSinks sinks(standardErrorOnly());
    StderrCapture capture;
    const std::string payload(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                log(std::to_string(t) + ":" + payload);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const std::string out = capture.take();
    size_t lines = 0;
    size_t start = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        // A trailing fragment without a newline means a line was cut or interleaved.
        ASSERT_NE(end, std::string::npos);
        const std::string line = out.substr(start, end - start);
        ASSERT_EQ(line.rfind("[Snipwell] ", 0), 0u) << line;
        // The tag holds no colon, so the first colon is the one after the thread number, and
        // everything after it must be exactly the payload.
        ASSERT_EQ(line.substr(line.find(':') + 1), payload);
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, 8u * 200u);
}

// This is a plain pointer because a Qt message handler is a free function and cannot capture. It
// is non-null only during the console test, so messages outside it are dropped.
std::vector<std::string>* consoleLines = nullptr;

// Only messages in the application's .app category are kept, so Qt's own messages stay out of the
// list.
void collectConsole(QtMsgType, const QMessageLogContext& context, const QString& message) {
    if (consoleLines != nullptr && QString(context.category) == QUILLOAI_APP_ID ".app") {
        consoleLines->push_back(message.toStdString());
    }
}

// The rule enabling info for the category lets the console sink's messages reach the handler. The
// expected lines show the console sink adds the tag itself, keeps percent signs, and escapes the
// embedded NUL (kept by the s literal), the escape byte and the newline.
TEST(Log, ConsoleSinkTagsTheMessageAndNeverFormatsIt) {
    std::vector<std::string> lines;
    consoleLines = &lines;
    QLoggingCategory::setFilterRules(QUILLOAI_APP_ID ".app.info=true");
    const QtMessageHandler previous = qInstallMessageHandler(collectConsole);
    {
        // The inner scope removes these sinks before the handler is uninstalled, so every console
        // line lands in lines.
        ScopedLogSinks sinks(LogSinks{nullptr, defaultLogSinks().consoleLog, nullptr});
        log("50% %s готово");
        log("");
        log("ответ\x1b[2J\0конец\n"s);
    }
    // The previous handler and the default rules are restored so later tests see Qt as before.
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());
    consoleLines = nullptr;
    EXPECT_EQ(lines, (std::vector<std::string>{"[Snipwell] 50% %s готово", "[Snipwell] ",
                                               "[Snipwell] ответ\\x1b[2J\\x00конец\\n"}));
}

TEST(Log, EverySinkReceivesTheSameMessage) {
    std::vector<std::string> seen;
    auto collect = [&](const char* sink) {
        return [&, sink](std::string_view message) { seen.push_back(sink + std::string(message)); };
    };
    auto collectSystem = [&](LogLevel, std::string_view message) {
        seen.push_back("system:" + std::string(message));
    };
    // The expected order is system, console, then standard error.
    ScopedLogSinks sinks(LogSinks{collectSystem, collect("console:"), collect("stderr:")});
    log("Выбран выход");
    EXPECT_EQ(seen, (std::vector<std::string>{"system:Выбран выход", "console:Выбран выход",
                                              "stderr:Выбран выход"}));
}

// The system log files a line at its level; standard error and the console
// write every level the same way, text, tag and escaping alike.
TEST(Log, EachLevelReachesTheSystemLogAtItsPriority) {
    struct Case {
        const char* name;
        std::function<void(std::string_view)> write;
        LogLevel level;
    };
    // log maps to info, logWarning to warning, logError to error, and logAt passes its own level.
    // Only the system sink sees the level; the standard-error text is the same for all four. The
    // <private> mask assumes the private-logging variable tested below is not 1 in the
    // environment.
    const Case cases[] = {
        {"log", [](std::string_view m) { log(m); }, LogLevel::info},
        {"logWarning", [](std::string_view m) { logWarning(m); }, LogLevel::warning},
        {"logError", [](std::string_view m) { logError(m); }, LogLevel::error},
        {"logAt debug", [](std::string_view m) { logAt(LogLevel::debug, m); }, LogLevel::debug},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<LogLevel, std::string>> system;
        ScopedLogSinks sinks(LogSinks{
            [&system](LogLevel level, std::string_view m) { system.emplace_back(level, m); },
            nullptr, defaultLogSinks().standardError});
        StderrCapture capture;
        c.write("ключ\x1b[2J\n email=" + privateValue("a@example.com"));
        EXPECT_EQ(capture.take(), "[Snipwell] ключ\\x1b[2J\\n email=<private>\n") << c.name;
        EXPECT_EQ(system, (std::vector<std::pair<LogLevel, std::string>>{
                              {c.level, "ключ\\x1b[2J\\n email=<private>"}}))
            << c.name;
    }
}

// Off, a debug line is not even built; on, it is a line like any other.
TEST(Log, DebugLinesAreBuiltOnlyWhenTurnedOn) {
    std::vector<std::pair<LogLevel, std::string>> system;
    std::vector<std::string> standardError;
    ScopedLogSinks sinks(
        LogSinks{[&system](LogLevel level, std::string_view m) { system.emplace_back(level, m); },
                 nullptr, [&standardError](std::string_view m) { standardError.emplace_back(m); }});
    // built counts calls of the builder. logDebug takes a callable, and a count of 0 after the off
    // block shows that the builder is not called while debug logging is off.
    int built = 0;
    const auto message = [&built] {
        ++built;
        return std::string("шаг\t2");
    };
    {
        // ScopedDebugLog switches debug logging only for its scope, so the two blocks do not
        // affect each other.
        ScopedDebugLog off(false);
        logDebug(message);
    }
    EXPECT_EQ(built, 0);
    EXPECT_TRUE(system.empty());
    EXPECT_TRUE(standardError.empty());
    {
        ScopedDebugLog on(true);
        logDebug(message);
    }
    EXPECT_EQ(built, 1);
    EXPECT_EQ(system,
              (std::vector<std::pair<LogLevel, std::string>>{{LogLevel::debug, "шаг\\t2"}}));
    // The sink receives the tab escaped and without the tag, like any other level.
    EXPECT_EQ(standardError, std::vector<std::string>{"шаг\\t2"});
}

// QUILLOAI_DEBUG=1 or Qt's rule for the application's category turns debug
// lines on; nothing else does.
TEST(Log, DebugLinesAreAskedForByTheEnvironmentOrQtsRules) {
    struct Case {
        const char* variable;  // nullptr: unset
        const char* rules;
        bool requested;
    };
    // Only the exact value 1 turns debug on; 0 and yes do not. A Qt rule enabling debug for the
    // category turns it on, whether it names the category or uses the * wildcard; a rule enabling
    // only info does not.
    const Case cases[] = {
        {nullptr, "", false},
        {"1", "", true},
        {"0", "", false},
        {"yes", "", false},
        {nullptr, QUILLOAI_APP_ID ".app.debug=true", true},
        {nullptr, QUILLOAI_APP_ID ".app.info=true", false},
        {nullptr, "*.debug=true", true},
    };
    const char* before = std::getenv("QUILLOAI_DEBUG");
    // The old value is copied into a string because the pointer from getenv may not survive setenv
    // or unsetenv.
    const std::string saved = before ? before : "";
    for (const Case& c : cases) {
        if (c.variable) {
            ::setenv("QUILLOAI_DEBUG", c.variable, 1);
        } else {
            ::unsetenv("QUILLOAI_DEBUG");
        }
        // Rules are replaced per case, so each case sees only its own rule.
        QLoggingCategory::setFilterRules(QString::fromUtf8(c.rules));
        EXPECT_EQ(debugLogRequested(), c.requested)
            << (c.variable ? c.variable : "unset") << " / " << c.rules;
    }
    QLoggingCategory::setFilterRules(QString());
    if (before) {
        ::setenv("QUILLOAI_DEBUG", saved.c_str(), 1);
    } else {
        ::unsetenv("QUILLOAI_DEBUG");
    }
}

// A personal value is shown only when the program runs with
// QUILLOAI_LOG_PRIVATE=1; any other setting hides it.
TEST(Log, PrivateValuesAreHiddenUnlessAskedFor) {
    struct Case {
        const char* setting;  // nullptr: unset
        std::string logged;
    };
    // The empty string counts as set but still hides the value; only "1" shows it.
    const Case cases[] = {
        {nullptr, "вошёл email=<private>"}, {"0", "вошёл email=<private>"},
        {"", "вошёл email=<private>"},      {"yes", "вошёл email=<private>"},
        {"1", "вошёл email=a@example.com"},
    };
    // The value is copied for the same reason as in the debug test, so the environment can be
    // restored exactly.
    const char* before = std::getenv("QUILLOAI_LOG_PRIVATE");
    const std::string saved = before ? before : "";
    for (const Case& c : cases) {
        if (c.setting) {
            ::setenv("QUILLOAI_LOG_PRIVATE", c.setting, 1);
        } else {
            ::unsetenv("QUILLOAI_LOG_PRIVATE");
        }
        std::vector<std::string> seen;
        // Sinks are rebuilt per case, so seen holds exactly that case's line.
        ScopedLogSinks sinks(LogSinks{
            nullptr, nullptr, [&seen](std::string_view message) { seen.emplace_back(message); }});
        // Getting each case's expected line after setenv within the same process means the setting
        // is honoured at log time, not fixed at startup.
        log("вошёл email=" + privateValue("a@example.com"));
        EXPECT_EQ(seen, std::vector<std::string>{c.logged}) << (c.setting ? c.setting : "unset");
    }
    if (before) {
        ::setenv("QUILLOAI_LOG_PRIVATE", saved.c_str(), 1);
    } else {
        ::unsetenv("QUILLOAI_LOG_PRIVATE");
    }
}

}  // namespace
