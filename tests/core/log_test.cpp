#include "core/log.h"

#include <QLoggingCategory>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace {

// Points standard error at a pipe while it lives and hands back what was written.
class StderrCapture {
public:
    StderrCapture() {
        EXPECT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
        ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
        ::fcntl(pipe_[1], F_SETPIPE_SZ, 1 << 20);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(pipe_[1], STDERR_FILENO);
    }
    ~StderrCapture() { restore(); }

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
    void restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            ::close(pipe_[1]);
            saved_ = -1;
        }
    }
    int pipe_[2] = {-1, -1};
    int saved_ = -1;
};

LogSinks standardErrorOnly() {
    return LogSinks{nullptr, nullptr, defaultLogSinks().standardError};
}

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
        ScopedLogSinks sinks(standardErrorOnly());
        StderrCapture capture;
        log(c.message);
        EXPECT_EQ(capture.take(), c.expected) << c.message;
    }
}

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
        ASSERT_NE(end, std::string::npos);
        const std::string line = out.substr(start, end - start);
        ASSERT_EQ(line.rfind("[Snipwell] ", 0), 0u) << line;
        ASSERT_EQ(line.substr(line.find(':') + 1), payload);
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, 8u * 200u);
}

std::vector<std::string>* consoleLines = nullptr;

void collectConsole(QtMsgType, const QMessageLogContext& context, const QString& message) {
    if (consoleLines != nullptr && QString(context.category) == QUILLOAI_APP_ID ".app") {
        consoleLines->push_back(message.toStdString());
    }
}

TEST(Log, ConsoleSinkTagsTheMessageAndNeverFormatsIt) {
    std::vector<std::string> lines;
    consoleLines = &lines;
    QLoggingCategory::setFilterRules(QUILLOAI_APP_ID ".app.info=true");
    const QtMessageHandler previous = qInstallMessageHandler(collectConsole);
    {
        ScopedLogSinks sinks(LogSinks{nullptr, defaultLogSinks().consoleLog, nullptr});
        log("50% %s готово");
        log("");
    }
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());
    consoleLines = nullptr;
    EXPECT_EQ(lines, (std::vector<std::string>{"[Snipwell] 50% %s готово", "[Snipwell] "}));
}

TEST(Log, EverySinkReceivesTheSameMessage) {
    std::vector<std::string> seen;
    auto collect = [&](const char* sink) {
        return [&, sink](std::string_view message) { seen.push_back(sink + std::string(message)); };
    };
    ScopedLogSinks sinks(LogSinks{collect("system:"), collect("console:"), collect("stderr:")});
    log("Выбран выход");
    EXPECT_EQ(seen, (std::vector<std::string>{"system:Выбран выход", "console:Выбран выход",
                                              "stderr:Выбран выход"}));
}

}  // namespace
