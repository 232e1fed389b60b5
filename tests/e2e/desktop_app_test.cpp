/*
 * Implements the shared fixture of the desktop end-to-end tests. SetUp builds the test's temporary
 * root, merges the desktop's environment with the application's home environment pointing at the
 * loopback chat server, and stores the API key in the keyring. On failure, TearDown dumps the
 * desktop report and the output of the app, the targets and the reported processes. It then clears
 * reported processes, targets and the app in that order, and always removes the keyring item.
 * launchApp and startApp need SetUp done first, and waitForRunEnd reads the log of a launched app,
 * so it needs app_ set.
 */
#include "e2e/desktop_app_test.h"

#include "core/keyring.h"
#include "e2e/stream_runs.h"
#include "support/test_session.h"
#include "support/wait_until.h"

#include <iostream>

namespace {

const std::string kTestApiKey = "sk-e2e-test-key";

}  // namespace

// Three lines, each ending in a newline: "A\nB\nC\n" gives linesOf ["A", "B", "C", ""], a fourth,
// empty line.
std::string documentWithLine(const std::string& line) {
    return kFirstLine + "\n" + line + "\n" + kLastLine + "\n";
}

void DesktopAppTest::SetUp() {
    // The application's own keyring item is stored below: only in a keyring of the tests' own.
    QUILLO_REQUIRE_TEST_SESSION();
    root_ = std::make_unique<TempDir>();
    environment_ = desktopEnvironment(root_->path());
    // std::map::merge leaves keys already present untouched, so where both set a key the desktop's
    // value wins.
    environment_.merge(appHomeEnvironment(root_->path(), server_.baseURL()));
    const Keyring keyring(QUILLOAI_APP_ID);
    const Keyring::Result stored = keyring.store("settings.apiKey", "QuilloAI e2e", kTestApiKey);
    ASSERT_TRUE(stored.ok) << stored.error;
}

void DesktopAppTest::TearDown() {
    if (HasFailure()) {
        reportDesktop();
        if (app_) {
            std::cerr << "--- quilloai output" << (app_->process().running() ? "" : " (ended)")
                      << "\n";
            for (const std::string& line : app_->process().lines()) {
                std::cerr << line << "\n";
            }
        }
        for (const std::unique_ptr<DocumentTarget>& target : targets_) {
            std::cerr << "--- " << target->name() << " output"
                      << (target->stillRunning() ? "" : " (ended)") << "\n";
            for (const std::string& line : target->output()) {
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
    // reported_ holds raw pointers, so it is cleared first and none is left pointing at a
    // destroyed process.
    reported_.clear();
    targets_.clear();
    app_.reset();
    // Removed whether or not the test passed, so the next test's SetUp stores into an empty slot.
    Keyring(QUILLOAI_APP_ID).remove("settings.apiKey");
}

void DesktopAppTest::writeSettings(bool streamingPaste) {
    writeAppSettings(root_->path(), streamingPaste);
}

App& DesktopAppTest::launchApp() {
    app_ = std::make_unique<App>(appCommand(), environment_);
    return *app_;
}

void DesktopAppTest::startApp() {
    launchApp();
    // The condition also ends the wait when the app exits, so a crash fails at once instead of
    // after 20 seconds; the count is checked again because the wait may have ended on the exit.
    ASSERT_TRUE(
        waitUntil([this] { return server_.requestCount() >= 1 || !app_->process().running(); },
                  std::chrono::seconds(20)) &&
        server_.requestCount() >= 1)
        << "no warm-up request; the application " << (app_->process().running() ? "runs" : "ended");
}

bool DesktopAppTest::waitForRunEnd(const std::string& command, std::size_t run,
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
            std::size_t seen = 0;
            auto line = log.begin();
            // Counts lines equal to `command`: with run 2 and the log [cmd, a, cmd, b], the loop
            // stops just past the second cmd and the scan below starts at b.
            for (; line != log.end() && seen < run; ++line) {
                seen += *line == command ? 1 : 0;
            }
            if (seen < run) {
                // The run's command is not logged yet: keep waiting unless the app has exited.
                return !app_->process().running();
            }
            for (; line != log.end(); ++line) {
                // Only the answer-pasted line sets `pasted`; the not-pasted line has a word
                // between the same opening words, so it does not match here and falls to the else
                // branch.
                if (startsWith(*line, "Готово: ответ вставлен")) {
                    ended = pasted = true;
                } else if (startsWith(*line, "Готово: ответ не вставлен") ||
                           startsWith(*line, "Ошибка")) {
                    ended = true;
                }
                if (ended) {
                    return true;
                }
            }
            // No ending line yet; an app that has exited also ends the wait, with `pasted` still
            // false.
            return !app_->process().running();
        },
        bound);
    // The result of waitUntil is ignored: a timeout also returns false.
    return pasted;
}
