// The real quilloai on KWin (Wayland), in the session that
// run-kwin-e2e.sh sets up: a headless kwin_wayland, the desktop portal with
// its KDE back end, a private D-Bus bus and keyring. KWin has no virtual
// keyboard protocol: the application types through the portal's
// RemoteDesktop session, and so do the tests, as the user's hands
// (quillo-portal-keys, a session of their own). The target is the Qt 6
// editor of the tests' own (quillo-text-target, native Wayland).
//
// QUILLOAI_E2E_RUNS sets how many transforms the repeated cases make in a
// row (20 by default). Each case prints one "[kwin-e2e]" line with its
// outcome.
#include "e2e/document_lines.h"
#include "e2e/outcome_record.h"
#include "e2e/stream_runs.h"
#include "e2e/wayland/app_session.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>

using namespace std::chrono_literals;

namespace {

const std::string kRunCommand = "Команда: --run 1";

// What the session script hands on to the programs of the desktop.
std::map<std::string, std::string> sessionEnvironment() {
    std::map<std::string, std::string> environment;
    for (const char* name : {"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                             "XDG_CURRENT_DESKTOP"}) {
        if (const char* value = std::getenv(name)) {
            environment[name] = value;
        }
    }
    environment["LANG"] = "C.UTF-8";
    environment["LC_ALL"] = "C.UTF-8";
    return environment;
}

// Whether process `pid` runs in a systemd scope of an application
// ("app-quilloai-1234.scope"), which the portal takes its application id from.
bool inAppScope(pid_t pid) {
    return readFile("/proc/" + std::to_string(pid) + "/cgroup").find("/app-") != std::string::npos;
}

// The Qt 6 editor on KWin: it reports its text, its selection and whether
// its window holds the keyboard focus in files next to its document.
class KwinEditor {
public:
    KwinEditor(const std::filesystem::path& folder, const std::string& text,
               std::map<std::string, std::string> environment)
        : report_(folder / "report.txt") {
        std::filesystem::create_directories(folder);
        const std::filesystem::path document = folder / "document.txt";
        writeFile(document, text);
        environment["QT_QPA_PLATFORM"] = "wayland";
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{QUILLO_TEXT_TARGET, document.string(), report_.string()},
            environment, ChildProcess::Output::Capture);
    }
    // Waits until the window holds the keyboard focus.
    bool waitForFocus(std::chrono::milliseconds bound = 30s) {
        return pollFor([this] { return readFile(report_.string() + ".active") == "active"; },
                       bound);
    }
    std::string contents() const { return readFile(report_); }
    std::string ownSelection() const { return readFile(report_.string() + ".selection"); }
    std::string waitForContents(const std::string& expected,
                                std::chrono::milliseconds bound = 10s) {
        return readUntil([this] { return contents(); }, expected, bound);
    }
    const ChildProcess& process() const { return *process_; }

private:
    std::filesystem::path report_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace

class KwinEndToEndTest : public WaylandAppTest {
protected:
    void SetUp() override {
        if (std::getenv("WAYLAND_DISPLAY") == nullptr) {
            GTEST_SKIP() << "no KWin session: run tests/e2e/kwin/run-kwin-e2e.sh";
        }
        WaylandAppTest::SetUp();
    }
    void TearDown() override {
        WaylandAppTest::TearDown();
        keys_.reset();
        editor_.reset();
    }
    std::map<std::string, std::string> desktopEnvironment() const override {
        return sessionEnvironment();
    }

    // Starts the editor with the document and waits for its focus.
    KwinEditor& startEditor() {
        editor_ = std::make_unique<KwinEditor>(root_->path() / "editor",
                                               waylandDocumentWith(kWaylandSentence), environment_);
        reported_.emplace_back("quillo-text-target", &editor_->process());
        EXPECT_TRUE(editor_->waitForFocus()) << "the editor did not get the keyboard focus";
        return *editor_;
    }

    // The user's keys, through a portal session of the tests' own, kept
    // for the test; true once the portal has taken them.
    bool keys(const std::vector<std::string>& combos) {
        if (!keys_) {
            keys_ = std::make_unique<ChildProcess>(std::vector<std::string>{QUILLO_PORTAL_KEYS},
                                                   environment_, ChildProcess::Output::Capture,
                                                   ChildProcess::Input::Pipe);
            reported_.emplace_back("quillo-portal-keys", keys_.get());
            if (!keys_->waitForLine("ready", 1, 30s)) {
                return false;
            }
        }
        std::string command = "key";
        for (const std::string& combo : combos) {
            command += " " + combo;
        }
        ++keyCommands_;
        return keys_->writeInput(command + "\n") && keys_->waitForLine("ok", keyCommands_, 30s);
    }

    // What PRIMARY holds, read as any other client reads it.
    std::optional<std::string> primary() {
        ChildProcess paste({"wl-paste", "--primary", "--no-newline"}, environment_,
                           ChildProcess::Output::Capture);
        const std::optional<int> status = paste.waitForExit(10s);
        if (status != 0) {
            return std::nullopt;
        }
        return paste.text();
    }

    // Selects line 2 with the keys and waits until PRIMARY holds it.
    void selectSentence(const std::string& before) {
        ASSERT_TRUE(editor_->waitForFocus(5s)) << "the editor does not hold the focus";
        ASSERT_TRUE(keys({"ctrl+Home", "Down", "Home", "shift+End"})) << "the keys did not go out";
        std::optional<std::string> held;
        ASSERT_TRUE(pollFor(
            [&] {
                held = primary();
                return held == line2(before);
            },
            10s))
            << "line 2 is not the primary selection: it holds \"" << held.value_or("<nothing>")
            << "\"; the editor says \"" << editor_->ownSelection() << "\" is selected";
    }

    // Runs `quilloai ARGS` as the user's own binding would; its exit status.
    std::optional<int> runCommand(const std::vector<std::string>& arguments) {
        std::vector<std::string> command{appBinary()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        ChildProcess trigger(command, environment_);
        return trigger.waitForExit(20s);
    }

    void scriptAnswer(const std::vector<std::string>& pieces, bool streamed) {
        if (streamed) {
            server_.enqueue(ScriptedResponse::openAIStream(pieces, true, 5ms));
            return;
        }
        server_.enqueue(ScriptedResponse::body(
            200,
            nlohmann::json{{"choices",
                            {{{"index", 0},
                              {"message", {{"role", "assistant"}, {"content", joined(pieces)}}}}}}}
                .dump()));
    }

    std::unique_ptr<KwinEditor> editor_;
    std::unique_ptr<ChildProcess> keys_;
    std::size_t keyCommands_ = 0;
};

namespace {

struct RunCase {
    const char* name;
    bool streamed;
};

void PrintTo(const RunCase& runCase, std::ostream* out) {
    *out << runCase.name;
}

}  // namespace

class RunCommand : public KwinEndToEndTest, public ::testing::WithParamInterface<RunCase> {};

// `quilloai --run 1` (the "Grammar" template, as a binding the user made in
// KWin's settings runs it): the answer, whole or streamed in 200 pieces,
// typed in through the portal's keys, replaces the selection run after run:
// nothing lost, nothing doubled, the rest of the document untouched.
TEST_P(RunCommand, EveryRunReplacesTheSelectionExactly) {
    const RunCase& runCase = GetParam();
    OutcomeRecord record("kwin-e2e", "qt-text", runCase.name);
    writeSettings(runCase.streamed);
    startApp();
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<std::string> launch = appLog();
    EXPECT_EQ(std::count(launch.begin(), launch.end(), "Клавиши: портал RemoteDesktop"), 1)
        << "the keys do not go through the portal";
    KwinEditor& editor = startEditor();
    ASSERT_FALSE(HasFailure());
    const std::vector<std::string> pieces = manyPieces();
    const std::string answer = joined(pieces);

    std::string previousAfter;
    for (std::size_t run = 1; run <= runCount(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string before = editor.contents();
        if (run > 1) {
            ASSERT_EQ(before, previousAfter) << "the document changed after the previous run";
        }
        scriptAnswer(pieces, runCase.streamed);
        selectSentence(before);
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(runCommand({"--run", "1"}), 0) << "the command did not reach the application";
        const bool pasted = waitForRunEnd(kRunCommand, run);

        const std::string expected = withLine2(before, answer);
        const std::string after = editor.waitForContents(expected);
        const Outcome outcome = judgeRun(before, after, answer, [&](const std::string& text) {
            return withLine2(before, text);
        });
        record.add(outcome);
        EXPECT_TRUE(pasted) << "the log does not say the answer went in";
        EXPECT_EQ(after, expected) << nameOf(outcome);
        ASSERT_EQ(server_.requestCount(), run + 1);
        EXPECT_EQ(selectedTextOf(server_.requests().back()), line2(before));
        ASSERT_TRUE(app_->running()) << "the application ended";
        ASSERT_NE(outcome, Outcome::Misplaced) << after;
        ASSERT_NE(outcome, Outcome::Untouched) << "nothing was pasted: the runs stop here";
        previousAfter = after;
    }
    EXPECT_EQ(editor.contents(), previousAfter) << "the document changed after the last run";
}

INSTANTIATE_TEST_SUITE_P(Kwin, RunCommand,
                         ::testing::Values(RunCase{"whole", false}, RunCase{"streamed200", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The action hotkey Ctrl+Alt+Super+1, bound through the GlobalShortcuts
// portal and pressed on the keyboard: each press runs the first template
// once (KWin announces each press twice), and its answer replaces the
// selection.
class GlobalShortcut : public KwinEndToEndTest {};

TEST_F(GlobalShortcut, EachPressRunsTheActionOnce) {
    OutcomeRecord record("kwin-e2e", "qt-text", "hotkey");
    writeSettings(false);
    startApp();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(countLogStart("Горячие клавиши: портал GlobalShortcuts"), 1u)
        << "the portal has no GlobalShortcuts here";
    ASSERT_TRUE(
        pollFor([this] { return countLogStart("Горячие клавиши: портал назначил") >= 1; }, 20s))
        << "the portal did not answer the binding";
    if (countLogStart("Горячие клавиши: портал назначил 0 ") == 1 && !inAppScope(app_->pid())) {
        // The portal names a program by its systemd scope (app-ID-N.scope,
        // as Plasma starts applications); KDE's back end files the hotkeys
        // under that name and binds none for a program without one.
        GTEST_SKIP() << "the portal bound no hotkey: the application runs in no systemd app "
                        "scope here, so the portal knows no application id for it";
    }
    KwinEditor& editor = startEditor();
    ASSERT_FALSE(HasFailure());
    const std::vector<std::string> pieces = {"Горячая ", "клавиша ", "👍", "🏽", " сработала."};
    const std::string answer = joined(pieces);

    const std::size_t presses = std::min<std::size_t>(runCount(), 5);
    for (std::size_t press = 1; press <= presses; ++press) {
        SCOPED_TRACE("press " + std::to_string(press));
        const std::string before = editor.contents();
        scriptAnswer(pieces, false);
        selectSentence(before);
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(keys({"ctrl+alt+super+1"}));
        ASSERT_TRUE(pollFor([&] { return countLogStart("Готово: ") >= press; }, 60s))
            << "the transform did not end";
        const std::string expected = withLine2(before, answer);
        const std::string after = editor.waitForContents(expected);
        record.add(judgeRun(before, after, answer,
                            [&](const std::string& text) { return withLine2(before, text); }));
        EXPECT_EQ(after, expected);
        // One request per press: a second activation would have sent another.
        EXPECT_EQ(server_.requestCount(), press + 1);
        EXPECT_EQ(countLogStart("Готово: "), press);
        ASSERT_EQ(after, expected);
    }
}
