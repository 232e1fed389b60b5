/*
 * Drives a separate editor program over its standard input and output. Commands go out one per
 * line, and the constructor and command() spin the event loop until the matching replies arrive.
 * readOutput parses reply lines carrying the window id, the current text, whether the editor is
 * active, and acknowledgements; command() counts those acknowledgements against the commands sent
 * to know each one has finished.
 */
#include "support/editor_process.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

// --- TestEditor

TestEditor::TestEditor(const std::string& windowClass, const QProcessEnvironment& env) {
    // An empty environment leaves the editor with the test's own.
    if (!env.isEmpty()) {
        process_.setProcessEnvironment(env);
    }
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { readOutput(); });
    process_.start(QStringLiteral(QUILLO_TEST_EDITOR), {QString::fromStdString(windowClass)});
    // Waits up to ten seconds for a nonzero window id from a ready line; on timeout a failure is
    // recorded but the object is still constructed.
    if (!runEventsUntil([this] { return window_ != 0; }, std::chrono::milliseconds(10000))) {
        ADD_FAILURE() << "the editor did not start";
    }
}

TestEditor::~TestEditor() {
    process_.closeWriteChannel();  // it quits when its input ends
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

void TestEditor::readOutput() {
    pending_ += process_.readAllStandardOutput().toStdString();
    // Output may end mid-line, so only complete lines are consumed and the rest waits in pending_
    // for the next read.
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
        const std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (line.starts_with("ready ")) {
            window_ = std::stoull(line.substr(6));
        } else if (line.starts_with("text ")) {
            text_ = line.substr(5);
        } else if (line.starts_with("active ")) {
            // Any active line other than exactly active 1 counts as inactive.
            active_ = line == "active 1";
        } else if (line == "ack") {
            ++acknowledged_;
        }
    }
}

void TestEditor::command(const std::string& line) {
    process_.write((line + "\n").c_str());
    // Each command waits for one more acknowledgement: the third command waits until three have
    // arrived.
    const int expected = ++sent_;
    EXPECT_TRUE(runEventsUntil([&] { return acknowledged_ >= expected; })) << line;
}

std::string TestEditor::text() {
    return text_;
}
void TestEditor::setText(const std::string& text) {
    command("set " + text);
}
void TestEditor::selectAll() {
    command("select");
}
void TestEditor::deselect() {
    command("deselect");
}

bool TestEditor::waitForActive(int timeoutMs) {
    return runEventsUntil([&] { return active_; }, std::chrono::milliseconds(timeoutMs));
}

bool TestEditor::waitForText(const std::string& expected, int timeoutMs) {
    return runEventsUntil([&] { return text_ == expected; }, std::chrono::milliseconds(timeoutMs));
}
