// The real quilloai on a headless sway, triggered as a user triggers it
// there: sway's key bindings run `quilloai --run 1` and `quilloai --menu`,
// pressed on a virtual keyboard, after selecting text with the same keys.
// Targets: a native Wayland Qt 6 editor, gedit (GTK 3, native Wayland) and
// the foot terminal (cat reading).
//
// QUILLOAI_E2E_RUNS sets how many transforms the repeated cases make in a
// row (20 by default). Each case prints one "[wayland-e2e]" line with its
// outcome.
#include "e2e/outcome_record.h"
#include "e2e/stream_runs.h"
#include "e2e/wayland/wayland_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>

using namespace std::chrono_literals;

namespace {

const std::string kRunCommand = "Команда: --run 1";

Outcome judge(const WaylandTarget& target, const std::string& before, const std::string& after,
              const std::string& answer) {
    return judgeRun(before, after, answer,
                    [&](const std::string& text) { return target.withAnswer(before, text); });
}

// The outcomes of one case, as the "[wayland-e2e]" line.
class Record : public OutcomeRecord {
public:
    Record(std::string target, std::string name)
        : OutcomeRecord("wayland-e2e", std::move(target), std::move(name)) {}
};

struct RunCase {
    const char* name;
    bool streamed;
};

void PrintTo(const RunCase& runCase, std::ostream* out) {
    *out << runCase.name;
}

// A target's name as a test's name holds it: "qt-text" → "qt_text".
std::string testNameOf(std::string target) {
    std::replace(target.begin(), target.end(), '-', '_');
    return target;
}

}  // namespace

class BindingTest : public WaylandEndToEndTest {
protected:
    // Selects line 2 of `target` with the keys and waits until PRIMARY holds it.
    void selectSentence(WaylandTarget& target, const std::string& before) {
        ASSERT_TRUE(target.waitForFocus())
            << target.name() << " does not hold the focus; " << desktop().focusedAppId() << " does";
        ASSERT_TRUE(target.selectSecondLine()) << "the keys did not go out";
        const std::string line = target.selectedLine(before);
        std::optional<std::string> primary;
        ASSERT_TRUE(waitUntil(
            [&] {
                primary = desktop().readSelection("primary");
                return primary == line;
            },
            5s))
            << "line 2 of " << target.name() << " is not the primary selection: it holds \""
            << primary.value_or("<nothing>") << "\"; the target says \"" << target.ownSelection()
            << "\" is selected";
    }
};

class RunBinding : public BindingTest,
                   public ::testing::WithParamInterface<std::tuple<std::string, RunCase>> {};

// Ctrl+Alt+Super+1 runs `quilloai --run 1` (the "Grammar" template): the
// answer, whole or streamed in 200 pieces, replaces the selection, run after
// run: nothing lost, nothing doubled, the rest of the document untouched; in
// foot it lands at the prompt and cat goes on reading.
TEST_P(RunBinding, EveryRunReplacesTheSelectionExactly) {
    const auto& [name, runCase] = GetParam();
    Record record(name, runCase.name);
    writeSettings(runCase.streamed);
    startApp();
    ASSERT_FALSE(HasFatalFailure());
    WaylandTarget& target = startTarget(name, documentWithLine(kSentence));
    ASSERT_TRUE(target.started());
    const std::vector<std::string> pieces = manyPieces();
    const std::string answer = joined(pieces);

    std::string previousAfter;
    for (std::size_t run = 1; run <= runCount(); ++run) {
        SCOPED_TRACE(name + " run " + std::to_string(run));
        const std::string before = target.contents();
        if (run > 1) {
            ASSERT_EQ(before, previousAfter) << "the document changed after the previous run";
        }
        if (runCase.streamed) {
            server_.enqueue(ScriptedResponse::openAIStream(pieces, true, 5ms));
        } else {
            server_.enqueue(wholeChatAnswer(answer));
        }
        selectSentence(target, before);
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(desktop().keys("ctrl+alt+super+1"));
        // Nothing takes the keyboard focus from the target meanwhile: the
        // paste keystrokes go to whichever window holds it.
        std::set<std::string> focusTakenBy;
        const bool pasted = waitForRunEnd(kRunCommand, run, 60s, &target, &focusTakenBy);

        const std::string expected = target.withAnswer(before, answer);
        const std::string after = target.waitForContents(expected);
        const Outcome outcome = judge(target, before, after, answer);
        record.add(outcome);
        EXPECT_TRUE(pasted) << "the log does not say the answer went in";
        EXPECT_TRUE(focusTakenBy.empty())
            << "the keyboard focus left " << target.name() << " during the run, for "
            << ::testing::PrintToString(focusTakenBy);
        EXPECT_EQ(after, expected) << nameOf(outcome);
        ASSERT_EQ(server_.requestCount(), run + 1);
        EXPECT_EQ(selectedTextOf(server_.requests().back()), target.selectedLine(before));
        if (target.isTerminal()) {
            ASSERT_TRUE(target.stillRunning()) << "the terminal's program ended";
        }
        ASSERT_TRUE(app_->process().running()) << "the application ended";
        // A document out of shape has no line 2 to select any more; one
        // where nothing at all went in says all the next runs would say.
        ASSERT_NE(outcome, Outcome::Misplaced) << after;
        ASSERT_NE(outcome, Outcome::Untouched) << "nothing was pasted: the runs stop here";
        previousAfter = after;
    }
    EXPECT_EQ(target.contents(), previousAfter) << "the document changed after the last run";
}

INSTANTIATE_TEST_SUITE_P(Targets, RunBinding,
                         ::testing::Combine(::testing::ValuesIn(waylandTargetNames()),
                                            ::testing::Values(RunCase{"whole", false},
                                                              RunCase{"streamed200", true})),
                         [](const auto& info) {
                             return testNameOf(std::get<0>(info.param)) + "_" +
                                    std::get<1>(info.param).name;
                         });

// Ctrl+Alt+Super+Space runs `quilloai --menu`: the action menu opens at the
// centre of the output, above the editor, as a layer surface of the
// application that takes the keyboard (not a window: sway's tree gains none,
// and nothing is tiled), small, and lists the templates; Down, Down, Return
// picks the second one ("English"); the surface goes, the focus is the
// editor's again and the answer replaces its selection there. In each editor.
class MenuTest : public BindingTest {
protected:
    using Screenshot = WaylandDesktop::Screenshot;

    // The middle of the output, half its width and height: the menu shows
    // inside it; the editors' text, whose look changes with the focus, lies
    // above it.
    static PixelBox middleOf(const Screenshot& shot) {
        return {shot.width / 4, shot.height / 4, shot.width / 2, shot.height / 2};
    }

    // Where the menu the log names last ("W×H") shows on an output the size
    // of `shot`: at its centre, as sway places a surface with no anchor.
    std::optional<PixelBox> loggedMenuBox(const Screenshot& shot) const {
        const std::string prefix = "Меню действий: поверх окон в центре экрана (wlr-layer-shell), ";
        std::optional<PixelBox> box;
        for (const std::string& line : appLog()) {
            if (!startsWith(line, prefix)) {
                continue;
            }
            const std::string size = line.substr(prefix.size());
            const std::size_t times = size.find("×");
            if (times == std::string::npos) {
                continue;
            }
            const int width = std::atoi(size.substr(0, times).c_str());
            const int height = std::atoi(size.substr(times + std::string("×").size()).c_str());
            box = PixelBox{shot.width / 2 - width / 2, shot.height / 2 - height / 2, width, height};
        }
        return box;
    }

    // Opens the action menu with its binding, the `opening`-th time, and
    // checks how it shows against the screen as it was (`quiet`). Where the
    // window under it repaints itself when it loses the keyboard (gedit
    // greys its selection), what changed holds the menu and more:
    // `onlyTheMenu` false accepts that.
    void openMenu(const Screenshot& quiet, std::size_t opening, bool onlyTheMenu = true) {
        ASSERT_TRUE(desktop().keys("ctrl+alt+super+space"));
        ASSERT_TRUE(waitUntil([&] { return countLogStart("Команда: --menu") == opening; }))
            << "the bound command did not reach the application";
        ASSERT_TRUE(waitUntil([&] {
            return countLogStart("Меню действий: клавиатура у меню") == opening;
        })) << "the menu's surface did not get the keyboard; "
            << desktop().focusedAppId() << " holds the focus";
        EXPECT_FALSE(desktop().hasWindowOf(app_->process().pid()))
            << "the menu is a window of sway's tree:\n"
            << desktop().windowList();
        const std::optional<PixelBox> expected = loggedMenuBox(quiet);
        ASSERT_TRUE(expected) << "the log does not give the menu's size";
        EXPECT_LT(expected->width, quiet.width / 2) << "the menu is not small";
        EXPECT_LT(expected->height, quiet.height / 2) << "the menu is not small";
        std::optional<PixelBox> shown;
        EXPECT_TRUE(waitUntil(
            [&] {
                const std::optional<Screenshot> now = desktop().screenshot();
                shown = now ? changedBox(quiet, *now, middleOf(quiet)) : std::nullopt;
                return shown == expected || (!onlyTheMenu && shown && contains(*shown, *expected));
            },
            5s))
            << "what changed on the screen is "
            << (shown ? ::testing::PrintToString(*shown) : std::string("nothing"))
            << ", not the menu at the centre, " << *expected;
    }

    static bool contains(const PixelBox& outer, const PixelBox& inner) {
        return inner.x >= outer.x && inner.y >= outer.y &&
               inner.x + inner.width <= outer.x + outer.width &&
               inner.y + inner.height <= outer.y + outer.height;
    }

    // Waits until the middle of the screen is as it was (`quiet`): the menu gone.
    bool menuGone(const Screenshot& quiet) {
        return waitUntil(
            [&] {
                const std::optional<Screenshot> now = desktop().screenshot();
                return now && !changedBox(quiet, *now, middleOf(quiet));
            },
            5s);
    }
};

class MenuBinding : public MenuTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(MenuBinding, OpensTheActionMenuAndTheEntryReplacesTheSelection) {
    Record record(GetParam(), "menu");
    writeSettings(true);
    startApp();
    ASSERT_FALSE(HasFatalFailure());
    WaylandTarget& target = startTarget(GetParam(), documentWithLine(kSentence));
    ASSERT_TRUE(target.started());
    const std::vector<std::string> pieces = {"Меню: ", "ответ ", "👍", "🏽", " готов."};
    const std::string answer = joined(pieces);
    const std::string before = target.contents();
    server_.enqueue(ScriptedResponse::openAIStream(pieces, true, 40ms));
    selectSentence(target, before);
    if (HasFatalFailure()) {
        return;
    }
    const std::optional<Screenshot> quiet = desktop().screenshot();
    ASSERT_TRUE(quiet) << "grim took no screenshot";

    openMenu(*quiet, 1, GetParam() == "qt-text");
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(desktop().keys("Down Down Return"));
    const bool pasted = waitForRunEnd("Команда: --menu", 1);

    const std::string expected = target.withAnswer(before, answer);
    const std::string after = target.waitForContents(expected);
    record.add(judge(target, before, after, answer));
    EXPECT_TRUE(pasted) << "the log does not say the answer went in";
    EXPECT_EQ(after, expected);
    EXPECT_EQ(countLogStart("Старт: выбран пункт меню «English» (t=0мс)"), 1u);
    EXPECT_EQ(selectedTextOf(server_.requests().back()), target.selectedLine(before));
    EXPECT_TRUE(target.waitForFocus()) << "the focus did not return to the editor";
    EXPECT_TRUE(menuGone(*quiet)) << "the menu stayed on the screen";
}

INSTANTIATE_TEST_SUITE_P(Targets, MenuBinding, ::testing::Values("qt-text", "gedit"),
                         [](const auto& info) { return testNameOf(info.param); });

// The user switches to another window while the answer streams: nothing
// goes into that window, and the rest of the answer waits until the first
// window has the focus again, then goes in exactly. B: another editor, or
// foot with cat reading.
class SwitchWindowsMidStream : public BindingTest,
                               public ::testing::WithParamInterface<std::string> {
protected:
    bool focus(WaylandTarget& target) {
        return desktop().sway().message({"[pid=" + std::to_string(target.pid()) + "]", "focus"}) &&
               target.waitForFocus();
    }
};

TEST_P(SwitchWindowsMidStream, TheRestWaitsForTheFirstWindowAndNothingGoesIntoTheOther) {
    Record record(GetParam(), "switch-windows");
    writeSettings(true);
    startApp();
    ASSERT_FALSE(HasFatalFailure());
    WaylandTarget& a = startTarget("qt-text", documentWithLine(kSentence));
    WaylandTarget& b = startTarget(GetParam(), documentWithLine("Окно B остаётся как было."));
    ASSERT_TRUE(a.started());
    ASSERT_TRUE(b.started());
    ASSERT_TRUE(focus(a)) << "A did not get the focus";
    const std::string beforeA = a.contents();
    const std::string beforeB = b.contents();
    std::vector<std::string> pieces;
    for (int i = 1; i <= 12; ++i) {
        pieces.push_back("ответ" + std::to_string(i) + " ");
    }
    const std::string answer = joined(pieces);
    server_.enqueue(ScriptedResponse::openAIStream(pieces, true, 250ms));
    selectSentence(a, beforeA);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(desktop().keys("ctrl+alt+super+1"));
    ASSERT_TRUE(waitUntil([this] { return countLogStart("Эмуляция вставки") >= 1; }, 30s))
        << "the first piece was not pasted";

    ASSERT_TRUE(focus(b)) << "B did not get the focus";
    ASSERT_TRUE(waitUntil([this] { return countLogStart("Сеть: ответ завершён") == 1; }, 30s));
    ASSERT_TRUE(waitUntil([this] { return countLogStart("Вставка: окно") >= 1; }, 10s))
        << "the answer does not wait for its window";
    EXPECT_EQ(b.contents(), beforeB) << "a piece went into B";

    ASSERT_TRUE(focus(a)) << "A did not get the focus back";
    const bool pasted = waitForRunEnd(kRunCommand, 1);
    const std::string expected = a.withAnswer(beforeA, answer);
    const std::string after = a.waitForContents(expected);
    record.add(judge(a, beforeA, after, answer));
    EXPECT_TRUE(pasted) << "the log does not say the answer went in";
    EXPECT_EQ(after, expected);
    EXPECT_EQ(b.contents(), beforeB) << "B changed";
    if (b.isTerminal()) {
        EXPECT_TRUE(b.stillRunning()) << "B's program ended";
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, SwitchWindowsMidStream, ::testing::Values("qt-text", "foot"),
                         [](const auto& info) { return testNameOf(info.param); });

// Escape closes the menu with no choice: nothing is asked, the editor has
// the keyboard again and its document is as it was; the menu then opens
// again, and Down, Return picks the first entry ("Grammar").
class MenuDismissal : public MenuTest {};

TEST_F(MenuDismissal, EscapeClosesTheMenuAndItOpensAgain) {
    writeSettings(false);
    startApp();
    ASSERT_FALSE(HasFatalFailure());
    WaylandTarget& target = startTarget("qt-text", documentWithLine(kSentence));
    ASSERT_TRUE(target.started());
    const std::string answer = "После Escape.";
    const std::string before = target.contents();
    server_.enqueue(wholeChatAnswer(answer));
    selectSentence(target, before);
    if (HasFatalFailure()) {
        return;
    }
    const std::optional<Screenshot> quiet = desktop().screenshot();
    ASSERT_TRUE(quiet) << "grim took no screenshot";

    openMenu(*quiet, 1);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(desktop().keys("Escape"));
    EXPECT_TRUE(waitUntil([this] {
        return countLogStart("Меню действий: закрыто без выбора") == 1;
    })) << "Escape did not close the menu";
    EXPECT_TRUE(menuGone(*quiet)) << "the menu stayed on the screen after Escape";
    EXPECT_TRUE(target.waitForFocus()) << "the focus did not return to the editor";
    EXPECT_EQ(countLogStart("Старт: "), 0u);
    EXPECT_EQ(server_.requestCount(), 1u) << "a request went out without a choice";
    EXPECT_EQ(target.contents(), before);

    openMenu(*quiet, 2);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(desktop().keys("Down Return"));
    EXPECT_TRUE(waitForRunEnd("Команда: --menu", 2)) << "the log does not say the answer went in";
    const std::string expected = target.withAnswer(before, answer);
    EXPECT_EQ(target.waitForContents(expected), expected);
    EXPECT_EQ(countLogStart("Старт: выбран пункт меню «Grammar» (t=0мс)"), 1u);
    EXPECT_TRUE(menuGone(*quiet)) << "the menu stayed on the screen";
}

// While the request is in flight the wait indicator shows at the centre of
// the output: a surface above the windows, not a window (sway's tree gains
// none, and the editor keeps the keyboard focus); once the answer is in, the
// screen is as it was.
class WaitIndicator : public BindingTest {};

TEST_F(WaitIndicator, ShowsWhileTheRequestRunsWithoutTakingTheFocus) {
    Record record("qt-text", "indicator");
    writeSettings(true);
    startApp();
    ASSERT_FALSE(HasFatalFailure());
    WaylandTarget& target = startTarget("qt-text", documentWithLine(kSentence));
    ASSERT_TRUE(target.started());
    const std::vector<std::string> pieces = {"Ждали ", "и ", "дождались."};
    const std::string answer = joined(pieces);
    const std::string before = target.contents();
    // Each piece comes after a second and a half: time to look at the screen.
    server_.enqueue(ScriptedResponse::openAIStream(pieces, true, 1500ms));
    selectSentence(target, before);
    if (HasFatalFailure()) {
        return;
    }
    const int square = 64;  // the indicator (44 pixels) and a margin
    const std::optional<std::string> quiet = desktop().centreSquare(square);
    ASSERT_TRUE(quiet) << "grim took no screenshot";

    ASSERT_TRUE(desktop().keys("ctrl+alt+super+1"));
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto now = desktop().centreSquare(square);
            return now && *now != *quiet;
        },
        5s))
        << "nothing showed at the centre of the screen while the request ran";
    EXPECT_FALSE(desktop().hasWindowOf(app_->process().pid()))
        << "the indicator is a window of its own:\n"
        << desktop().windowList();
    std::set<std::string> focusTakenBy;
    const bool pasted = waitForRunEnd(kRunCommand, 1, 60s, &target, &focusTakenBy);
    EXPECT_TRUE(pasted) << "the log does not say the answer went in";
    EXPECT_TRUE(focusTakenBy.empty()) << ::testing::PrintToString(focusTakenBy);
    EXPECT_TRUE(waitUntil([&] { return desktop().centreSquare(square) == quiet; }, 5s))
        << "the indicator stayed on the screen after the answer";

    const std::string expected = target.withAnswer(before, answer);
    const std::string after = target.waitForContents(expected);
    record.add(judge(target, before, after, answer));
    EXPECT_EQ(after, expected);
}

// What sway does not give an application, global hotkeys and a tray (no
// bar runs here), is told to the user in a desktop notification, each once:
// a second start tells nothing new. The notification daemon is mako.
class DesktopNotices : public BindingTest {
protected:
    // The bodies of the notifications mako shows; nothing when makoctl failed.
    std::optional<std::vector<std::string>> shownNotices() {
        const auto listed = desktop().sway().runClient({"makoctl", "list"});
        if (!listed || listed->status != 0) {
            return std::nullopt;
        }
        const nlohmann::json parsed = nlohmann::json::parse(listed->out, nullptr, false);
        if (parsed.is_discarded() || !parsed.contains("data")) {
            return std::nullopt;
        }
        std::vector<std::string> bodies;
        for (const nlohmann::json& group : parsed.at("data")) {
            for (const nlohmann::json& notice : group) {
                bodies.push_back(notice.at("body").at("data").get<std::string>());
            }
        }
        return bodies;
    }
    // How many notifications shown hold `part`; -1 when makoctl failed.
    long told(const std::string& part) {
        const auto bodies = shownNotices();
        return bodies ? std::count_if(bodies->begin(), bodies->end(),
                                      [&](const std::string& body) {
                                          return body.find(part) != std::string::npos;
                                      })
                      : -1;
    }
    // Starts mako (with the test's private HOME and XDG folders: the
    // default look) and waits until it answers with nothing shown.
    pid_t startMako() {
        pid_t mako = desktop().sway().spawnClient({"mako"}, environment_);
        EXPECT_TRUE(waitUntil([&] { return shownNotices().has_value(); }))
            << "mako does not answer makoctl";
        EXPECT_TRUE(shownNotices().value_or(std::vector<std::string>{"?"}).empty());
        return mako;
    }
};

TEST_F(DesktopNotices, WhatTheDesktopLacksIsToldOnce) {
    pid_t mako = startMako();
    ASSERT_FALSE(HasFailure());
    writeSettings(false);
    startApp();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(waitUntil([&] { return told("«quilloai --run 1»") == 1; }))
        << "no notice that hotkeys must be bound in the desktop";
    EXPECT_TRUE(waitUntil([&] { return told("«quilloai --settings»") == 1; }, 20s))
        << "no notice that there is no tray";
    EXPECT_EQ(shownNotices()->size(), 2u);

    // The next start knows both were told: it only logs them.
    ASSERT_EQ(app_->process().stop(), 0);
    startApp();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(
        waitUntil([&] { return countLogStart("Уведомление уже показано раньше: ") == 2; }, 20s));
    EXPECT_EQ(countLogStart("Уведомление: "), 0u);
    EXPECT_EQ(shownNotices()->size(), 2u);
    stopProcess(mako);
}

// There is no bell on Wayland: what beeps on X11 is told in a notification,
// here an empty answer.
TEST_F(DesktopNotices, AnEmptyAnswerIsToldWhereNoBellIsHeard) {
    pid_t mako = startMako();
    ASSERT_FALSE(HasFailure());
    writeSettings(false);
    startApp();
    ASSERT_FALSE(HasFatalFailure());
    WaylandTarget& target = startTarget("qt-text", documentWithLine(kSentence));
    ASSERT_TRUE(target.started());
    const std::string before = target.contents();
    server_.enqueue(ScriptedResponse::body(200, R"({"choices":[{"message":{"content":""}}]})"));
    selectSentence(target, before);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(desktop().keys("ctrl+alt+super+1"));
    EXPECT_TRUE(waitUntil([&] { return told("Ответ пустой") == 1; }, 20s))
        << "the empty answer was not told";
    EXPECT_EQ(countLogStart("Ошибка: ответ пустой"), 1u);
    EXPECT_EQ(target.contents(), before);
    stopProcess(mako);
}

// A start that finds no desktop to work on (no compositor at WAYLAND_DISPLAY,
// no X server) ends with status 1 and says why in its log. Started from a
// terminal (`script` gives it one as standard input and error), that is all;
// started otherwise (standard input and error not a terminal, as from a
// menu entry), a notification says it too, before the end.
TEST_F(DesktopNotices, AStartWithoutADesktopIsToldOutsideATerminal) {
    pid_t mako = startMako();
    ASSERT_FALSE(HasFailure());
    std::map<std::string, std::string> noDesktop = environment_;
    noDesktop["WAYLAND_DISPLAY"] = (root_->path() / "no-compositor").string();
    const std::string notice = "QuilloAI не запущен";
    const std::string why = "[Snipwell] Нет доступа к рабочему столу X11: ";

    ChildProcess fromTerminal(
        {"script", "--quiet", "--return", "--command", appBinary(), "/dev/null"}, noDesktop,
        ChildProcess::Output::Capture);
    EXPECT_EQ(fromTerminal.waitForExit(20s), 1) << fromTerminal.text();
    EXPECT_NE(fromTerminal.text().find(why), std::string::npos) << fromTerminal.text();
    // A notification sent would have been answered before the end.
    EXPECT_EQ(shownNotices(), std::vector<std::string>{}) << "told from a terminal";

    ChildProcess started({appBinary()}, noDesktop, ChildProcess::Output::Capture);
    EXPECT_EQ(started.waitForExit(20s), 1) << started.text();
    EXPECT_NE(started.text().find(why), std::string::npos) << started.text();
    EXPECT_TRUE(waitUntil([&] { return told(notice) == 1; })) << started.text();
    EXPECT_EQ(shownNotices()->size(), 1u);
    stopProcess(mako);
}

// --- the harness itself, without the application: the user's own paste goes
// into every target and comes back exactly, and foot's program interrupted by
// Ctrl+C is seen as ended.

class TargetHarness : public BindingTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(TargetHarness, UsersOwnPasteIsReadBackExactly) {
    WaylandTarget& target = startTarget(GetParam(), documentWithLine(kSentence));
    ASSERT_TRUE(target.started());
    const std::string text = "Вставлено рукой 👍🏽 ok";
    // Another client holds the clipboard, as a user's copy elsewhere does.
    pid_t offering = desktop().sway().spawnClient({"wl-copy", "--foreground", "--", text});
    ASSERT_TRUE(waitUntil([&] { return desktop().readSelection("clipboard") == text; }))
        << "wl-copy does not hold the clipboard";
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string before = target.contents();
        selectSentence(target, before);
        if (HasFatalFailure()) {
            break;
        }
        // The selection itself went nowhere: the document is as it was.
        EXPECT_EQ(target.contents(), before);
        ASSERT_TRUE(desktop().keys(target.isTerminal() ? "ctrl+shift+v" : "ctrl+v"));
        const std::string expected = target.withAnswer(before, text);
        EXPECT_EQ(target.waitForContents(expected), expected);
        EXPECT_TRUE(target.stillRunning());
    }
    stopProcess(offering);
}

INSTANTIATE_TEST_SUITE_P(Targets, TargetHarness, ::testing::ValuesIn(waylandTargetNames()),
                         [](const auto& info) { return testNameOf(info.param); });

class FootHarness : public BindingTest {};

TEST_F(FootHarness, ProgramEndedByCtrlCIsSeen) {
    WaylandTarget& target = startTarget("foot", documentWithLine(kSentence));
    ASSERT_TRUE(target.started());
    ASSERT_TRUE(target.stillRunning());
    ASSERT_TRUE(desktop().keys("ctrl+c"));
    EXPECT_TRUE(waitUntil([&] { return !target.stillRunning(); })) << "Ctrl+C went unseen";
}
