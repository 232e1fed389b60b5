/*
 * Helpers for the Wayland tests, all tied to the sway that gSway points at, so main must set gSway
 * first. Clients get an environment aimed at that compositor and are either run to their end or
 * kept running until their owner goes away. The fixture creates a WaylandDesktop in SetUp, and
 * each helper turns one of its asynchronous calls into a blocking step, so the helpers need SetUp
 * to have succeeded.
 */
#include "wayland/wayland_fixture.h"

#include <QProcess>

#include <signal.h>
#include <sys/wait.h>

// DISPLAY is removed so a client finds no X server in its environment and has only the compositor.
QProcessEnvironment clientEnvironment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("WAYLAND_DISPLAY", QString::fromStdString(gSway->waylandDisplay()));
    env.insert("SWAYSOCK", QString::fromStdString(gSway->ipcSocket()));
    env.insert("QT_QPA_PLATFORM", "wayland");
    env.remove("DISPLAY");
    return env;
}

// command[0] is the program and the rest are its arguments, so the command must not be empty.
std::optional<ClientResult> runClient(const std::vector<std::string>& command, int timeoutMs) {
    QProcess process;
    process.setProcessEnvironment(clientEnvironment());
    QStringList args;
    for (std::size_t i = 1; i < command.size(); ++i) {
        args << QString::fromStdString(command[i]);
    }
    process.start(QString::fromStdString(command[0]), args);
    // Closing stdin gives a client that reads it an end of input instead of leaving it waiting.
    process.closeWriteChannel();
    const bool ended = runEventsUntil([&] { return process.state() == QProcess::NotRunning; },
                                      std::chrono::milliseconds(timeoutMs));
    // The process is killed and waited for before the QProcess is destroyed.
    if (!ended) {
        process.kill();
        process.waitForFinished(5000);
        return std::nullopt;
    }
    // A crash gives -1 rather than whatever exit code QProcess reports.
    return ClientResult{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                        process.readAllStandardOutput().toStdString()};
}

// GTK applications keep their settings in memory and start no accessibility
// bus: no service of theirs outlives the test.
RunningClient::RunningClient(const std::vector<std::string>& command, const std::string& output)
    : pid_(gSway->spawnClient(
          command,
          {{"QT_QPA_PLATFORM", "wayland"}, {"GSETTINGS_BACKEND", "memory"}, {"NO_AT_BRIDGE", "1"}},
          output)) {}

RunningClient::~RunningClient() {
    stopProcess(pid_);
}

void WaylandTest::SetUp() {
    std::string whyNot;
    // whyNot holds the desktop's reason for refusing, shown by the failed assertion.
    desktop_ = platform::wayland::WaylandDesktop::create(&whyNot);
    ASSERT_TRUE(desktop_) << whyNot;
}

void WaylandTest::TearDown() {
    desktop_.reset();
}

void WaylandTest::setClipboard(const std::string& text) {
    Answer<> done;
    desktop_->setString(text, done.callback());
    ASSERT_TRUE(done.wait());
}

void WaylandTest::setSelection(const std::string& text) {
    Answer<> done;
    desktop_->setSelectionString(text, done.callback());
    ASSERT_TRUE(done.wait());
}

void WaylandTest::clearClipboard() {
    Answer<> done;
    desktop_->clearContents(done.callback());
    ASSERT_TRUE(done.wait());
}

std::optional<std::string> WaylandTest::readClipboard() {
    Answer<std::optional<std::string>> text;
    desktop_->readString(text.callback());
    EXPECT_TRUE(text.wait());
    // An unanswered wait has already failed the test, and nullopt is returned instead of a value
    // never set.
    return text.answered() ? text.value() : std::nullopt;
}

std::optional<std::string> WaylandTest::readSelection() {
    Answer<std::optional<std::string>> text;
    desktop_->readSelection(text.callback());
    EXPECT_TRUE(text.wait());
    return text.answered() ? text.value() : std::nullopt;
}

bool WaylandTest::awaitChange(std::int64_t baseline, int timeoutMs) {
    Answer<bool> changed;
    desktop_->waitForChange(baseline, timeoutMs, changed.callback());
    // The extra five seconds let the desktop's own timeout answer first, e.g. 50 ms waits up to
    // 5050 ms.
    EXPECT_TRUE(changed.wait(timeoutMs + 5000));
    return changed.answered() && changed.value();
}

void WaylandTest::typeKey(std::uint16_t keyCode, std::uint64_t flags) {
    Answer<platform::StepResult> done;
    desktop_->postKey(keyCode, flags, done.callback());
    ASSERT_TRUE(done.wait());
    EXPECT_TRUE(done.value()) << done.value().failure;
}

bool WaylandTest::waitForFrontmost(const std::string& appId, int timeoutMs) {
    // frontmostApplication is polled on each pass of the event loop until it matches or time runs
    // out.
    return runEventsUntil(
        [&] {
            const auto front = desktop_->frontmostApplication();
            return front && front->identifier == appId;
        },
        std::chrono::milliseconds(timeoutMs));
}
