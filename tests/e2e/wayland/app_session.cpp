/*
 * Runs one end-to-end test's fixture around a real quilloai process. SetUp builds a private root
 * folder, merges the desktop's environment with the application's home environment aimed at the
 * loopback server, and stores the test key in the keyring. startApp launches the application with
 * captured output and blocks until its first request reaches the server. appLog, countLogStart and
 * waitForRunEnd all read that captured output, so they need startApp to have run first. TearDown
 * prints the captured output of a failed test and always removes the stored key.
 */
#include "e2e/wayland/app_session.h"

#include "core/keyring.h"
#include "e2e/stream_runs.h"
#include "support/test_session.h"
#include "support/wait_until.h"

#include <algorithm>
#include <iostream>

using namespace std::chrono_literals;

namespace {

// Only captured lines that begin with this tag count as the application's log.
const std::string kTag = "[Snipwell] ";
// Stored under settings.apiKey in SetUp and removed again in TearDown.
const std::string kTestApiKey = "sk-wayland-e2e-test-key";

}  // namespace

std::string waylandDocumentWith(const std::string& line) {
    return "Первая строка остаётся.\n" + line + "\nLast line stays too.\n";
}

void WaylandAppTest::SetUp() {
    // The application's own keyring item is stored below: only in a keyring of the tests' own.
    QUILLO_REQUIRE_TEST_SESSION();
    root_ = std::make_unique<TempDir>();
    environment_ = desktopEnvironment();
    // std::map::merge never replaces a key that is already present, so the desktop's value wins
    // when both maps set the same variable.
    environment_.merge(appHomeEnvironment(root_->path(), server_.baseURL()));
    const Keyring keyring(QUILLOAI_APP_ID);
    const Keyring::Result stored = keyring.store("settings.apiKey", "QuilloAI e2e", kTestApiKey);
    // A failed ASSERT here skips the test body, but gtest still runs TearDown.
    ASSERT_TRUE(stored.ok) << stored.error;
}

void WaylandAppTest::TearDown() {
    if (HasFailure()) {
        reportDesktop();
        if (app_) {
            std::cerr << "--- quilloai output" << (app_->running() ? "" : " (ended)") << "\n";
            for (const std::string& line : app_->lines()) {
                std::cerr << line << "\n";
            }
        }
        for (const auto& [name, process] : reported_) {
            std::cerr << "--- " << name << " output\n";
            for (const std::string& line : process->lines()) {
                std::cerr << line << "\n";
            }
        }
    }
    reported_.clear();
    app_.reset();
    // This runs even when the store in SetUp failed or the test never started the application.
    Keyring(QUILLOAI_APP_ID).remove("settings.apiKey");
}

void WaylandAppTest::writeSettings(bool streamingPaste) {
    writeAppSettings(root_->path(), streamingPaste);
}

void WaylandAppTest::startApp() {
    // The output is captured so that appLog and a failing TearDown can read its lines.
    app_ =
        std::make_unique<ChildProcess>(appCommand(), environment_, ChildProcess::Output::Capture);
    // The warm-up request goes out after the launch: answers scripted later
    // go to the transforms.
    ASSERT_TRUE(
        waitUntil([this] { return server_.requestCount() >= 1 || !app_->running(); }, 20s) &&
        server_.requestCount() >= 1)
        << "no warm-up request; the application " << (app_->running() ? "runs" : "ended");
}

// The filtered copy is rebuilt on every call, so each look sees everything printed so far.
std::vector<std::string> WaylandAppTest::appLog() const {
    std::vector<std::string> lines;
    for (const std::string& line : app_->lines()) {
        if (startsWith(line, kTag)) {
            lines.push_back(line.substr(kTag.size()));
        }
    }
    return lines;
}

std::size_t WaylandAppTest::countLogStart(const std::string& prefix) const {
    const std::vector<std::string> log = appLog();
    return static_cast<std::size_t>(
        std::count_if(log.begin(), log.end(),
                      [&prefix](const std::string& line) { return startsWith(line, prefix); }));
}

bool WaylandAppTest::waitForRunEnd(const std::string& command, std::size_t run,
                                   std::chrono::milliseconds bound,
                                   const std::function<void()>& eachLook) {
    bool ended = false;
    bool pasted = false;
    waitUntil(
        [&] {
            if (eachLook) {
                eachLook();
            }
            // The lines after the run-th command.
            const std::vector<std::string> log = appLog();
            // This skips to just past the run-th exact match of `command`. With run 2 and the log
            // [cmd, "Готово…", cmd, …], the first run's end line is passed over.
            std::size_t seen = 0;
            auto line = log.begin();
            for (; line != log.end() && seen < run; ++line) {
                seen += *line == command ? 1 : 0;
            }
            // The command has not been logged `run` times yet, so keep waiting unless the
            // application has ended.
            if (seen < run) {
                return !app_->running();
            }
            for (; line != log.end(); ++line) {
                // "Готово: ответ не вставлен" does not begin with this prefix, so the two checks
                // never overlap.
                if (startsWith(*line, "Готово: ответ вставлен")) {
                    ended = pasted = true;
                } else if (startsWith(*line, "Готово: ответ не вставлен") ||
                           startsWith(*line, "Ошибка")) {
                    ended = true;
                }
                // The first end line after the command decides the outcome.
                if (ended) {
                    return true;
                }
            }
            return !app_->running();
        },
        bound);
    // A timeout or an application that ended without a pasted line both give false.
    return pasted;
}
