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
#include "e2e/desktop_app_test.h"
#include "e2e/document_lines.h"
#include "e2e/outcome_record.h"
#include "e2e/stream_runs.h"
#include "e2e/terminal_program.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>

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

// The folders of the application's systemd scope, one per cgroup hierarchy
// (run-kwin-e2e.sh makes them as root; none otherwise).
std::vector<std::string> appScopes() {
    std::vector<std::string> scopes;
    const char* list = std::getenv("QUILLOAI_KWIN_APP_SCOPES");
    std::stringstream stream(list != nullptr ? list : "");
    for (std::string scope; std::getline(stream, scope, ':');) {
        scopes.push_back(scope);
    }
    return scopes;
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
        return waitUntil([this] { return focused(); }, bound);
    }
    bool focused() const { return readFile(report_.string() + ".active") == "active"; }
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

class KwinEndToEndTest : public DesktopAppTest {
protected:
    void SetUp() override {
        if (std::getenv("WAYLAND_DISPLAY") == nullptr) {
            GTEST_SKIP() << "no KWin session: run tests/e2e/kwin/run-kwin-e2e.sh";
        }
        DesktopAppTest::SetUp();
    }
    void TearDown() override {
        DesktopAppTest::TearDown();
        keys_.reset();
        editor_.reset();
    }
    std::map<std::string, std::string> desktopEnvironment(
        const std::filesystem::path&) const override {
        return sessionEnvironment();
    }
    // quilloai as started from a key binding or a terminal, or (inAppScope_)
    // in its application scope (app-<desktop id>-e2e.scope) as Plasma starts
    // it from its menu entry: the portal takes its application id from there.
    std::vector<std::string> appCommand() const override {
        const std::vector<std::string> scopes = appScopes();
        if (!inAppScope_ || scopes.empty()) {
            return {appBinary()};
        }
        std::string enter;
        for (const std::string& scope : scopes) {
            enter += "echo $$ > '" + scope + "/cgroup.procs' || exit 125; ";
        }
        return {"/bin/sh", "-c", enter + "exec \"$0\"", appBinary()};
    }

    // Starts the editor with the document and waits for its focus.
    KwinEditor& startEditor() {
        editor_ = std::make_unique<KwinEditor>(root_->path() / "editor",
                                               documentWithLine(kSentence), environment_);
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
        ASSERT_TRUE(waitUntil(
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
        server_.enqueue(wholeChatAnswer(joined(pieces)));
    }

    std::unique_ptr<KwinEditor> editor_;
    std::unique_ptr<ChildProcess> keys_;
    std::size_t keyCommands_ = 0;
    bool inAppScope_ = false;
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
        ASSERT_TRUE(app_->process().running()) << "the application ended";
        ASSERT_NE(outcome, Outcome::Misplaced) << after;
        ASSERT_NE(outcome, Outcome::Untouched) << "nothing was pasted: the runs stop here";
        previousAfter = after;
    }
    EXPECT_EQ(editor.contents(), previousAfter) << "the document changed after the last run";
}

INSTANTIATE_TEST_SUITE_P(Kwin, RunCommand,
                         ::testing::Values(RunCase{"whole", false}, RunCase{"streamed200", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// `quilloai --menu`, as a binding made in KWin's settings runs it: the
// action menu takes the focus, the keys pick the third entry, the focus goes
// back to the editor and the streamed answer replaces the selection.
class MenuCommand : public KwinEndToEndTest {};

TEST_F(MenuCommand, TheChosenEntryReplacesTheSelection) {
    OutcomeRecord record("kwin-e2e", "qt-text", "menu");
    writeSettings(true);
    startApp();
    ASSERT_FALSE(HasFatalFailure());
    KwinEditor& editor = startEditor();
    ASSERT_FALSE(HasFailure());
    const std::vector<std::string> pieces = {"Меню: ", "ответ ", "👍", "🏽", " готов."};
    const std::string answer = joined(pieces);
    const std::string before = editor.contents();
    server_.enqueue(ScriptedResponse::openAIStream(pieces, true, 40ms));
    selectSentence(before);
    if (HasFatalFailure()) {
        return;
    }

    ASSERT_EQ(runCommand({"--menu"}), 0) << "the command did not reach the application";
    // KWin shows no window list: the editor losing the focus is the sign.
    ASSERT_TRUE(waitUntil([&] { return !editor.focused(); }, 10s))
        << "the action menu did not take the focus";
    ASSERT_TRUE(keys({"Down", "Down", "Return"}));
    const bool pasted = waitForRunEnd("Команда: --menu", 1);

    const std::string expected = withLine2(before, answer);
    const std::string after = editor.waitForContents(expected);
    record.add(judgeRun(before, after, answer,
                        [&](const std::string& text) { return withLine2(before, text); }));
    EXPECT_TRUE(pasted) << "the log does not say the answer went in";
    EXPECT_EQ(after, expected);
    EXPECT_EQ(countLogStart("Старт: выбран пункт меню «English» (t=0мс)"), 1u);
    EXPECT_EQ(selectedTextOf(server_.requests().back()), line2(before));
    EXPECT_TRUE(editor.waitForFocus(10s)) << "the focus did not return to the editor";
}

// The action hotkey Ctrl+Alt+Super+1, bound through the GlobalShortcuts
// portal and pressed on the keyboard, press after press: each runs the first
// template once, on the selection, and its answer replaces it. KWin stamps every
// press with 0, so only the time between two announcements tells a repeat.
class GlobalShortcut : public KwinEndToEndTest {};

TEST_F(GlobalShortcut, EachPressRunsTheActionOnce) {
    OutcomeRecord record("kwin-e2e", "qt-text", "hotkey");
    writeSettings(false);
    startApp();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(countLogStart("Горячие клавиши: портал GlobalShortcuts"), 1u)
        << "the portal has no GlobalShortcuts here";
    ASSERT_TRUE(
        waitUntil([this] { return countLogStart("Горячие клавиши: портал назначил") >= 1; }, 20s))
        << "the portal did not answer the binding";
    ASSERT_EQ(countLogStart("Горячие клавиши: портал назначил 10 из 10"), 1u)
        << "the portal did not bind the ten hotkeys";
    KwinEditor& editor = startEditor();
    ASSERT_FALSE(HasFailure());
    const std::vector<std::string> pieces = {"Горячая ", "клавиша ", "👍", "🏽", " сработала."};
    const std::string answer = joined(pieces);

    for (std::size_t press = 1; press <= runCount(); ++press) {
        SCOPED_TRACE("press " + std::to_string(press));
        const std::string before = editor.contents();
        scriptAnswer(pieces, false);
        selectSentence(before);
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(keys({"ctrl+alt+super+1"}));
        ASSERT_TRUE(waitUntil([&] { return countLogStart("Готово: ") >= press; }, 60s))
            << "the transform did not end";
        const std::string expected = withLine2(before, answer);
        const std::string after = editor.waitForContents(expected);
        record.add(judgeRun(before, after, answer,
                            [&](const std::string& text) { return withLine2(before, text); }));
        // One request per press, on the selection: a second activation
        // would have sent another.
        EXPECT_EQ(server_.requestCount(), press + 1);
        EXPECT_EQ(selectedTextOf(server_.requests().back()), line2(before));
        EXPECT_EQ(countLogStart("Готово: "), press);
        ASSERT_EQ(after, expected);
    }
}

// quilloai started as Plasma starts it from its menu entry, in its
// application's systemd scope: the portal knows it by its id and binds its
// hotkeys under it, and KDE's back end asks the user, in a dialog, before
// an application with an id may press keys. Where that dialog cannot be
// shown (its Plasma QML modules are not installed here) the keys are
// refused: the user is told once, and an answer then stays out of the
// document and on the clipboard, which the user is told each time.
class AppScope : public KwinEndToEndTest {
protected:
    void SetUp() override {
        KwinEndToEndTest::SetUp();
        inAppScope_ = true;
    }
};

TEST_F(AppScope, KeysTheDesktopRefusesLeaveTheDocumentAndAreTold) {
    if (appScopes().empty()) {
        GTEST_SKIP() << "no cgroup for the application's scope (run-kwin-e2e.sh makes them as "
                        "root)";
    }
    writeSettings(false);
    startApp();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitUntil(
        [this] {
            return countLogStart("Горячие клавиши: портал назначил") >= 1 &&
                   countLogStart("Клавиши: сеанс портала RemoteDesktop начат") +
                           countLogStart("Клавиши: портал RemoteDesktop отказал") >=
                       1;
        },
        20s))
        << "the portal did not answer";
    EXPECT_EQ(countLogStart("Горячие клавиши: портал назначил 10 из 10"), 1u);
    if (countLogStart("Клавиши: портал RemoteDesktop отказал") == 0) {
        GTEST_SKIP() << "the desktop let the application press keys: its consent dialog was "
                        "shown and accepted";
    }
    const std::string told = "Уведомление: Рабочий стол не разрешил QuilloAI нажимать клавиши";
    ASSERT_TRUE(waitUntil([&] { return countLogStart(told) == 1; }, 10s))
        << "the user was not told that the keys were refused";

    KwinEditor& editor = startEditor();
    ASSERT_FALSE(HasFailure());
    const std::string before = editor.contents();
    scriptAnswer({"Не ", "вставится."}, false);
    selectSentence(before);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(runCommand({"--run", "1"}), 0) << "the command did not reach the application";
    EXPECT_FALSE(waitForRunEnd(kRunCommand, 1)) << "the log says the answer went in";
    EXPECT_EQ(countLogStart("Готово: ответ не вставлен"), 1u);
    EXPECT_TRUE(waitUntil([this] { return countLogStart("Уведомление: Ответ не вставлен") == 1; }))
        << "the user was not told that the answer is on the clipboard";
    EXPECT_EQ(editor.contents(), before) << "the document changed without the keys";
    EXPECT_EQ(countLogStart(told), 1u) << "told more than once";
}

// A terminal on KWin (xfce4-terminal, native Wayland; foot 1.13 stops with
// a floating-point exception on KWin's virtual output), where no program
// learns which window is active: QuilloAI cannot tell the terminal from an
// editor, and its Ctrl+V is no paste there. The answer must then stay out
// of the terminal and on the clipboard, the user be told, and the
// terminal's program live on (the selection is read without a Copy
// keystroke, so no Ctrl+C reaches it). A terminal's selection is made with
// the pointer; here the line is selected in the editor with the keys, and
// the terminal opened after it holds the focus.
class KwinTerminal : public KwinEndToEndTest {
protected:
    void TearDown() override {
        KwinEndToEndTest::TearDown();
        terminal_.reset();
    }
    std::unique_ptr<ChildProcess> terminal_;
};

TEST_F(KwinTerminal, AnAnswerNotTakenIsToldAndTheProgramLives) {
    writeSettings(false);
    startApp();
    ASSERT_FALSE(HasFatalFailure());
    KwinEditor& editor = startEditor();
    ASSERT_FALSE(HasFailure());
    selectSentence(editor.contents());
    if (HasFatalFailure()) {
        return;
    }
    const std::filesystem::path folder = root_->path() / "terminal";
    std::filesystem::create_directories(folder);
    const TerminalProgram program = terminalProgram(folder, documentWithLine(kSentence));
    std::vector<std::string> command{"xfce4-terminal", "--disable-server", "--hide-menubar",
                                     "--hide-toolbar", "-x"};
    command.insert(command.end(), program.arguments.begin(), program.arguments.end());
    std::map<std::string, std::string> environment = environment_;
    environment["GDK_BACKEND"] = "wayland";
    terminal_ = std::make_unique<ChildProcess>(command, environment, ChildProcess::Output::Capture);
    reported_.emplace_back("xfce4-terminal", terminal_.get());
    ASSERT_TRUE(waitUntil([&] { return terminalProgramRunning(program); }, 30s))
        << "the terminal's program did not start";

    ASSERT_TRUE(waitUntil([&] { return !editor.focused(); }, 10s))
        << "the terminal did not take the focus";
    ASSERT_EQ(primary(), kSentence) << "the selection was lost";

    const std::string answer = "Ответ для терминала.";
    scriptAnswer({answer}, false);
    ASSERT_EQ(runCommand({"--run", "1"}), 0) << "the command did not reach the application";
    EXPECT_FALSE(waitForRunEnd(kRunCommand, 1)) << "the log says the answer went in";
    EXPECT_EQ(countLogStart("Готово: ответ не вставлен"), 1u);
    EXPECT_TRUE(waitUntil([this] { return countLogStart("Уведомление: Ответ не вставлен") == 1; }))
        << "the user was not told that the answer is on the clipboard";
    EXPECT_EQ(selectedTextOf(server_.requests().back()), kSentence);
    EXPECT_TRUE(terminalProgramRunning(program)) << "the terminal's program ended";
    EXPECT_EQ(readFile(program.received).find(answer), std::string::npos)
        << "the answer reached the program: " << readFile(program.received);
}
