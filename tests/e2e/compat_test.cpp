// The transforms against the applications people use: editors (mousepad,
// gedit, kwrite), browsers (Chromium, Firefox) and terminals (xterm,
// xfce4-terminal), one table of cases over one table of targets.
//
// QUILLOAI_E2E_TARGETS chooses the targets (see targets.h); QUILLOAI_E2E_RUNS
// sets how many transforms the repeated cases make in a row (20 by default).
// Each case prints one "[compat]" line with its outcome, which
// compat-matrix.sh gathers into a table.
#include "e2e/cpu_load.h"
#include "e2e/stream_runs.h"
#include "e2e/target_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

const std::string kLeftOnClipboardLine = "Готово: ответ не вставлен, он оставлен в буфере обмена";

std::vector<std::string> fewPieces() {
    return {"Это ", "исправленный ", "текст ", "👍", "🏽", ", ", "ещё ", "👩", "🏾", "!"};
}

std::string safeName(std::string name) {
    for (char& c : name) {
        if (c == '-') {
            c = '_';
        }
    }
    return name;
}

// Compares `after` with `before` whose selection `answer` replaced: text
// missing (lost), text repeated (doubled), or anything else out of place.
Outcome judge(const Target& target, const std::string& before, const std::string& after,
              const std::string& answer) {
    if (after == target.withAnswer(before, answer)) {
        return Outcome::Exact;
    }
    std::string pasted;
    if (target.isTerminal()) {
        if (!startsWith(after, before)) {
            return Outcome::Misplaced;
        }
        pasted = after.substr(before.size());
        if (pasted.empty()) {
            return Outcome::Untouched;
        }
    } else {
        // Everything but the selected line must be as it was.
        const std::string marker = "\x01";
        const std::string expectedShape = target.withAnswer(before, marker);
        const std::size_t at = expectedShape.find(marker);
        const std::string head = expectedShape.substr(0, at);
        const std::string tail = expectedShape.substr(at + marker.size());
        if (after.size() < head.size() + tail.size() || !startsWith(after, head) ||
            after.compare(after.size() - tail.size(), tail.size(), tail) != 0) {
            return Outcome::Misplaced;
        }
        pasted = after.substr(head.size(), after.size() - head.size() - tail.size());
        if (pasted.find('\n') != std::string::npos) {
            return Outcome::Misplaced;
        }
        // The selected text still there, and it is no beginning of the answer.
        if (pasted == target.selectedLine(before) && !startsWith(answer, pasted)) {
            return Outcome::Untouched;
        }
    }
    if (pasted.size() < answer.size()) {
        return Outcome::Lost;
    }
    if (pasted.size() > answer.size()) {
        return Outcome::Doubled;
    }
    return Outcome::Misplaced;
}

}  // namespace

// --- streamed answers replacing the selection, many runs in a row

struct StreamCase {
    const char* name;
    std::vector<std::string> pieces;
    std::chrono::milliseconds gap;
};

void PrintTo(const StreamCase& streamCase, std::ostream* out) {
    *out << streamCase.name;
}

class StreamIntoTarget : public TargetTest,
                         public ::testing::WithParamInterface<std::tuple<std::string, StreamCase>> {
protected:
    void SetUp() override {
        skipUnlessAvailable(std::get<0>(GetParam()));
        if (!IsSkipped()) {
            TargetTest::SetUp();
        }
    }
};

TEST_P(StreamIntoTarget, EveryRunReplacesTheSelectionExactly) {
    const auto& [name, streamCase] = GetParam();
    CompatRecord record(name, streamCase.name);
    Target& target = startOn(name);
    ASSERT_NE(target.window(), XCB_NONE);
    const std::string answer = joined(streamCase.pieces);
    const std::size_t runs = runCount();

    std::string previousBefore;
    std::string previousAfter;
    for (std::size_t run = 1; run <= runs; ++run) {
        SCOPED_TRACE(name + " run " + std::to_string(run));
        const std::string before = target.contents();
        if (run > 1 && before != previousAfter) {
            // The document changed after the previous run was judged.
            record.rejudgeLast(judge(target, previousBefore, before, answer));
            ADD_FAILURE() << "the document changed after run " << run - 1 << ": \"" << before
                          << "\"";
        }
        server_.enqueue(ScriptedResponse::openAIStream(streamCase.pieces, true, streamCase.gap));
        selectSentence(target, before);
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(desktop().pressHotkey("ctrl+alt+super+2"));
        ASSERT_TRUE(waitForTransformEnd(run)) << "transform " << run << " did not end";

        const std::string expected = target.withAnswer(before, answer);
        const std::string after = target.waitForContents(expected);
        const Outcome outcome = judge(target, before, after, answer);
        record.add(outcome);
        EXPECT_EQ(after, expected) << nameOf(outcome);
        EXPECT_EQ(promptSelection(), target.selectedLine(before));
        EXPECT_TRUE(startsWith(lastLogLine(), kDoneLine)) << lastLogLine();
        if (target.isTerminal() && !target.stillRunning()) {
            record.note("program-ended");
            FAIL() << "the terminal's program ended";
        }
        // A document out of shape has no line 2 to select any more.
        ASSERT_NE(outcome, Outcome::Misplaced) << after;
        previousBefore = before;
        previousAfter = after;
    }
    const std::string last = target.contents();
    if (last != previousAfter) {
        record.rejudgeLast(judge(target, previousBefore, last, answer));
        ADD_FAILURE() << "the document changed after the last run: \"" << last << "\"";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, StreamIntoTarget,
    ::testing::Combine(::testing::ValuesIn(allTargetNames()),
                       ::testing::Values(StreamCase{"pieces200x5ms", manyPieces(), 5ms},
                                         StreamCase{"pieces10x40ms", fewPieces(), 40ms})),
    [](const auto& info) {
        return safeName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

// --- the same 200 pieces × 5 ms on a busy machine: every core kept busy
// by spinning processes (one per core, plus one) while the runs go on.
// Each run ends exact, or told: the application gave up, left the whole
// answer on the clipboard, beeped and did not claim the answer went in
// (the document untouched or holding an exact beginning of the answer).
// Anything else is a silent loss and fails the case.

class LoadedStreamIntoTarget : public OnTarget {};

TEST_P(LoadedStreamIntoTarget, EveryRunIsExactOrTheAnswerIsLeftOnTheClipboard) {
    const std::string& name = GetParam();
    CompatRecord record(name, "pieces200x5ms-loaded");
    Target& target = startOn(name);
    ASSERT_NE(target.window(), XCB_NONE);
    BellCounter bells(desktop().display());
    ASSERT_TRUE(bells.available()) << "no XKB bell events: a give-up could not be heard";
    const std::vector<std::string> pieces = manyPieces();
    const std::string answer = joined(pieces);
    const std::size_t runs = runCount();

    // The spinners end with this scope, or after a bound well past what the
    // runs take (about 3 s each), within ctest's 900 s for 20 runs.
    const CpuLoad load(std::chrono::seconds(30 * runs + 120));
    std::cout << "[loaded] " << load.spinners() << " spinning processes on " << CpuLoad::cores()
              << " cores" << std::endl;
    std::string previousAfter;
    for (std::size_t run = 1; run <= runs; ++run) {
        SCOPED_TRACE(name + " loaded run " + std::to_string(run));
        const std::string before = target.contents();
        if (run > 1 && before != previousAfter) {
            // A late paste: the run before was judged on what it left then.
            record.note("changed-later");
            ADD_FAILURE() << "the document changed after run " << run - 1 << ": \"" << before
                          << "\"";
        }
        server_.enqueue(ScriptedResponse::openAIStream(pieces, true, 5ms));
        selectSentence(target, before);
        if (HasFatalFailure()) {
            return;
        }
        const std::size_t bellsBefore = bells.count();
        ASSERT_TRUE(desktop().pressHotkey("ctrl+alt+super+2"));
        ASSERT_TRUE(waitForTransformEnd(run, 120s)) << "transform " << run << " did not end";
        EXPECT_EQ(promptSelection(), target.selectedLine(before));

        const std::string expected = target.withAnswer(before, answer);
        const std::string last = lastLogLine();
        std::string after;
        if (startsWith(last, kDoneLine)) {
            // Claims the answer went in: it must be there, exactly.
            after = target.waitForContents(expected);
            const Outcome outcome = judge(target, before, after, answer);
            record.add(outcome);
            EXPECT_EQ(after, expected) << "silent loss: " << nameOf(outcome);
            ASSERT_NE(outcome, Outcome::Misplaced) << after;
        } else {
            // Gave up: told, with the whole answer on the clipboard.
            after = target.contents();
            record.addTold();
            std::cout << "[loaded] " << name << " run " << run << " told: " << last << std::endl;
            EXPECT_TRUE(startsWith(last, kLeftOnClipboardLine)) << last;
            EXPECT_TRUE(target.isUntouchedOrPrefix(before, after, answer)) << "\"" << after << "\"";
            EXPECT_EQ(desktop().readSelection("CLIPBOARD").value_or("<nothing>"), answer);
            EXPECT_GT(bells.count(), bellsBefore) << "no beep";
            ASSERT_TRUE(target.isUntouchedOrPrefix(before, after, answer));
        }
        previousAfter = after;
    }
    if (target.contents() != previousAfter) {
        record.note("changed-later");
        ADD_FAILURE() << "the document changed after the last run";
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, LoadedStreamIntoTarget,
                         ::testing::Values("mousepad", "gedit", "chromium"),
                         [](const auto& info) { return safeName(info.param); });

// --- one target, one transform

// The target does not run for 2.5 s while the answer streams. It ends with
// the whole answer; or the application gave up on it: then the document is
// untouched or holds an exact beginning of the answer, the whole answer is
// on the clipboard, the user hears the beep and the log does not claim that
// the answer went in.
TEST_P(OnTarget, StoppedTargetEndsExactOrKeepsTheAnswerOnTheClipboard) {
    CompatRecord record(GetParam(), "stopped2500ms");
    Target& target = startOn(GetParam());
    ASSERT_NE(target.window(), XCB_NONE);
    BellCounter bells(desktop().display());
    std::vector<std::string> pieces;
    for (int i = 1; i <= 20; ++i) {
        pieces.push_back(i % 5 == 0 ? "👌" : "часть" + std::to_string(i) + " ");
    }
    const std::string answer = joined(pieces);
    const std::string before = target.contents();
    server_.enqueue(ScriptedResponse::openAIStream(pieces, true, 200ms));

    selectSentence(target, before);
    if (HasFatalFailure()) {
        return;
    }
    const std::size_t bellsBefore = bells.count();
    ASSERT_TRUE(desktop().pressHotkey("ctrl+alt+super+1"));
    if (!app_->waitForLog("Эмуляция вставки", 1, 20s)) {
        if (target.isTerminal() && !target.stillRunning()) {
            record.note("program-ended");
        }
        FAIL() << "the first piece was not pasted";
    }
    ASSERT_TRUE(target.stop());
    // The scenario itself: the target does not run for 2.5 s.
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(target.resume());
    ASSERT_TRUE(waitForTransformEnd(1)) << "the transform did not end";

    const std::string expected = target.withAnswer(before, answer);
    const std::string after = target.waitForContents(expected);
    const Outcome outcome = judge(target, before, after, answer);
    record.add(outcome);
    const bool programEnded = target.isTerminal() && !target.stillRunning();
    EXPECT_FALSE(programEnded) << "the terminal's program ended";
    EXPECT_EQ(promptSelection(), target.selectedLine(before));
    if (programEnded) {
        record.note("program-ended");
    } else if (after == expected) {
        record.note("whole-answer-pasted");
    }
    if (programEnded || after == expected) {
        return;
    }
    // Not the whole answer: the application must have given up on the target.
    record.note(startsWith(lastLogLine(), kDoneLine) ? "claims-pasted" : "gave-up");
    EXPECT_TRUE(target.isUntouchedOrPrefix(before, after, answer))
        << nameOf(outcome) << ": \"" << after << "\"";
    EXPECT_EQ(desktop().readSelection("CLIPBOARD").value_or("<nothing>"), answer);
    EXPECT_FALSE(startsWith(lastLogLine(), kDoneLine)) << lastLogLine();
    EXPECT_TRUE(bells.available());
    EXPECT_GT(bells.count(), bellsBefore) << "no beep";
}

// The action menu at the pointer, an entry picked: the answer replaces the selection.
TEST_P(OnTarget, ActionMenuEntryReplacesTheSelection) {
    CompatRecord record(GetParam(), "menu");
    Target& target = startOn(GetParam());
    ASSERT_NE(target.window(), XCB_NONE);
    const std::vector<std::string> pieces = {"Меню: ", "ответ ", "👍", "🏽", " готов."};
    const std::string answer = joined(pieces);
    const std::string before = target.contents();
    server_.enqueue(ScriptedResponse::openAIStream(pieces, true, 40ms));

    selectSentence(target, before);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(openActionMenu()) << "no action menu";
    // The second entry, "English".
    ASSERT_TRUE(desktop().xdotool({"key", "--delay", "50", "Down", "Down", "Return"}));
    ASSERT_TRUE(waitForTransformEnd(1)) << "the transform did not end";

    const std::string expected = target.withAnswer(before, answer);
    const std::string after = target.waitForContents(expected);
    record.add(judge(target, before, after, answer));
    EXPECT_EQ(after, expected);
    EXPECT_EQ(app_->countLog("Старт: выбран пункт меню «English» (t=0мс)"), 1u);
    EXPECT_EQ(promptSelection(), target.selectedLine(before));
    if (target.isTerminal() && !target.stillRunning()) {
        record.note("program-ended");
        ADD_FAILURE() << "the terminal's program ended";
    }
}

// Four presses of the main hotkey, the menu closed with Escape after each:
// four menus, four presses logged. In xterm the menu used to open only every
// second time: nothing delays the menu there (the selection is read without
// a copy), so it grabbed the keyboard before the user let go of the key, and
// the release that went to the menu was not seen as the end of the press.
TEST_P(OnTarget, EveryMainHotkeyPressOpensTheActionMenu) {
    CompatRecord record(GetParam(), "menu4");
    Target& target = startOn(GetParam());
    ASSERT_NE(target.window(), XCB_NONE);
    const std::string before = target.contents();
    selectSentence(target, before);
    if (HasFatalFailure()) {
        return;
    }
    for (std::size_t press = 1; press <= 4; ++press) {
        SCOPED_TRACE("press " + std::to_string(press));
        ASSERT_TRUE(target.waitForFocus()) << target.name() << " lost the focus";
        const bool opened = openActionMenu();
        record.add(opened ? Outcome::Exact : Outcome::Untouched);
        EXPECT_TRUE(app_->waitForLog("Нажата горячая клавиша", press, 5s))
            << "the press was not logged";
        ASSERT_TRUE(opened) << "no action menu";
        ASSERT_TRUE(desktop().xdotool({"key", "Escape"}));
        ASSERT_TRUE(waitUntil([this] { return shownPopup() == XCB_NONE; })) << "the menu stays";
    }
    EXPECT_EQ(app_->countLog("Нажата горячая клавиша"), 4u);
    EXPECT_EQ(app_->countLog("Показ меню действий"), 4u);
    EXPECT_EQ(server_.requests().size(), 1u) << "a request went out; only the warm-up should";
    EXPECT_EQ(target.contents(), before);
    if (target.isTerminal() && !target.stillRunning()) {
        record.note("program-ended");
        ADD_FAILURE() << "the terminal's program ended";
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, OnTarget, ::testing::ValuesIn(allTargetNames()),
                         [](const auto& info) { return safeName(info.param); });

// --- xterm after a transform: our answer on PRIMARY is not the user's selection

class AfterTransformInXterm : public OnTarget {};

// xterm pastes the selection, so the answer went onto PRIMARY too (piece by
// piece, when streamed) and stays there, held by QuilloAI, with nothing
// selected in xterm any more. An action
// hotkey pressed now finds no selection: no request goes out (the answer was
// once read back as the selection, sent and pasted again) and nothing is pasted.
TEST_P(AfterTransformInXterm, AHotkeyWithNothingSelectedSendsNoRequest) {
    CompatRecord record(GetParam(), "nothing-selected");
    Target& target = startOn(GetParam());
    ASSERT_NE(target.window(), XCB_NONE);
    const std::vector<std::string> pieces = {"Ответ ", "в ", "терминал ", "👍"};
    const std::string answer = joined(pieces);
    const std::string before = target.contents();
    server_.enqueue(ScriptedResponse::openAIStream(pieces, true, 40ms));
    selectSentence(target, before);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(desktop().pressHotkey("ctrl+alt+super+2"));
    ASSERT_TRUE(waitForTransformEnd(1)) << "the transform did not end";
    const std::string expected = target.withAnswer(before, answer);
    const std::string after = target.waitForContents(expected);
    record.add(judge(target, before, after, answer));
    ASSERT_EQ(after, expected);
    // The scene: QuilloAI's answer (its last piece pasted) is the selection now.
    const std::string held = desktop().readSelection("PRIMARY").value_or("");
    ASSERT_TRUE(!held.empty() && answer.find(held) != std::string::npos)
        << "PRIMARY holds \"" << held << "\", not the answer";
    const std::size_t requests = server_.requests().size();

    // What the server would answer a second request.
    server_.enqueue(ScriptedResponse::openAIStream({"Второй ", "ответ"}, true, 40ms));
    ASSERT_TRUE(target.waitForFocus());
    ASSERT_TRUE(desktop().pressHotkey("ctrl+alt+super+2"));
    ASSERT_TRUE(waitForTransformEnd(2)) << "the second press did not end";
    EXPECT_TRUE(app_->waitForLogStart("Ошибка: нет выделенного текста", 1, 1s));
    // A request or a paste would come within this time.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(server_.requests().size(), requests) << "our own answer was sent as the request";
    const std::string last = target.contents();
    if (last != after) {
        record.add(Outcome::Doubled);
        ADD_FAILURE() << "something was pasted: \"" << last << "\"";
    }
    EXPECT_FALSE(startsWith(lastLogLine(), kDoneLine)) << lastLogLine();
    if (!target.stillRunning()) {
        record.note("program-ended");
        ADD_FAILURE() << "the terminal's program ended";
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, AfterTransformInXterm, ::testing::Values("xterm"),
                         [](const auto& info) { return safeName(info.param); });

// --- two windows: the action menu in window A, then an action hotkey in B

enum class MenuUse { EntryPicked, Dismissed };

class TwoTargets : public TargetTest,
                   public ::testing::WithParamInterface<std::tuple<std::string, MenuUse>> {
protected:
    // Window A: mousepad, or gedit when B is mousepad.
    static std::string firstOf(const std::string& second) {
        return second == "mousepad" ? "gedit" : "mousepad";
    }

    void SetUp() override {
        skipUnlessAvailable(std::get<0>(GetParam()));
        if (!IsSkipped()) {
            skipUnlessAvailable(firstOf(std::get<0>(GetParam())));
        }
        if (!IsSkipped()) {
            TargetTest::SetUp();
        }
    }
};

TEST_P(TwoTargets, ActionHotkeyInBWorksOnBAfterTheMenuInA) {
    const auto& [nameB, use] = GetParam();
    const std::string nameA = firstOf(nameB);
    CompatRecord record(
        nameB, use == MenuUse::EntryPicked ? "menuInA-hotkeyInB" : "menuClosedInA-hotkeyInB");
    writeSettings(true);
    startApp();
    Target& a = startTarget(nameA, documentWith("Окно A: строка для меню."));
    Target& b = startTarget(nameB, documentWith(kSentence));
    ASSERT_NE(a.window(), XCB_NONE);
    ASSERT_NE(b.window(), XCB_NONE);

    // In A: the action menu, an entry picked or the menu closed.
    ASSERT_TRUE(a.activate()) << nameA << " did not get the focus";
    const std::string beforeA = a.contents();
    selectSentence(a, beforeA);
    if (HasFatalFailure()) {
        return;
    }
    const std::vector<std::string> piecesA = {"Ответ ", "для ", "A"};
    std::size_t transforms = 0;
    ASSERT_TRUE(openActionMenu()) << "no action menu";
    if (use == MenuUse::EntryPicked) {
        server_.enqueue(ScriptedResponse::openAIStream(piecesA, true, 40ms));
        ASSERT_TRUE(desktop().xdotool({"key", "--delay", "50", "Down", "Return"}));
        ASSERT_TRUE(waitForTransformEnd(++transforms)) << "the transform in A did not end";
        ASSERT_EQ(a.waitForContents(a.withAnswer(beforeA, joined(piecesA))),
                  a.withAnswer(beforeA, joined(piecesA)));
    } else {
        ASSERT_TRUE(desktop().xdotool({"key", "Escape"}));
        ASSERT_TRUE(waitUntil([this] { return shownPopup() == XCB_NONE; })) << "the menu stays";
    }
    const std::string afterMenuA = a.contents();

    // In B: an action hotkey.
    ASSERT_TRUE(b.activate()) << nameB << " did not get the focus";
    const std::string beforeB = b.contents();
    const std::vector<std::string> piecesB = {"Ответ ", "для ", "B ", "👍", "🏽"};
    server_.enqueue(ScriptedResponse::openAIStream(piecesB, true, 40ms));
    selectSentence(b, beforeB);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(desktop().pressHotkey("ctrl+alt+super+3"));
    ASSERT_TRUE(waitForTransformEnd(++transforms)) << "the transform in B did not end";

    const std::string expectedB = b.withAnswer(beforeB, joined(piecesB));
    const std::string afterB = b.waitForContents(expectedB);
    record.add(judge(b, beforeB, afterB, joined(piecesB)));
    EXPECT_EQ(afterB, expectedB) << "B's selection was not replaced";
    EXPECT_EQ(a.contents(), afterMenuA) << "A changed";
    EXPECT_EQ(promptSelection(), b.selectedLine(beforeB)) << "the prompt is not B's selection";
    EXPECT_EQ(x().activeWindow(), b.window()) << "B is no longer the active window";
    if (b.isTerminal() && !b.stillRunning()) {
        record.note("program-ended");
        ADD_FAILURE() << "the terminal's program ended";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, TwoTargets,
    ::testing::Combine(::testing::ValuesIn(allTargetNames()),
                       ::testing::Values(MenuUse::EntryPicked, MenuUse::Dismissed)),
    [](const auto& info) {
        return safeName(std::get<0>(info.param)) +
               (std::get<1>(info.param) == MenuUse::EntryPicked ? "_EntryPicked" : "_Dismissed");
    });

// --- the harness itself, without the application: the user's own copy and
// paste go through every target and come back exactly, and a terminal's
// program interrupted by Ctrl+C is seen as ended.

class TargetHarness : public OnTarget {
protected:
    // Holds `text` on `selection` the way any client does, until the test ends.
    void offer(const std::string& selection, const std::string& text) {
        const std::filesystem::path file = root_->path() / "offered.txt";
        writeFile(file, text);
        offering_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"xclip", "-quiet", "-selection",
                                     selection == "PRIMARY" ? "primary" : "clipboard", "-in",
                                     file.string()},
            std::map<std::string, std::string>{{"DISPLAY", desktop().display()}});
        ASSERT_TRUE(waitUntil([&] { return desktop().readSelection(selection) == text; }))
            << "xclip does not hold " << selection;
    }

    std::unique_ptr<ChildProcess> offering_;
};

TEST_P(TargetHarness, UsersOwnPasteIsReadBackExactly) {
    Target& target = startTarget(GetParam(), documentWith(kSentence));
    ASSERT_NE(target.window(), XCB_NONE);
    const std::string text = "Вставлено рукой 👍🏽 ok";
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string before = target.contents();
        selectSentence(target, before);
        if (HasFatalFailure()) {
            return;
        }
        // The selection itself went nowhere: the document is as it was.
        EXPECT_EQ(target.contents(), before);
        offer(target.pasteSelection(), text);
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(target.waitForFocus());
        ASSERT_TRUE(desktop().xdotool({"key", target.pasteKey()}));
        const std::string expected = target.withAnswer(before, text);
        EXPECT_EQ(target.waitForContents(expected), expected);
        EXPECT_TRUE(target.stillRunning());
        offering_.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, TargetHarness, ::testing::ValuesIn(allTargetNames()),
                         [](const auto& info) { return safeName(info.param); });

class TerminalHarness : public OnTarget {};

TEST_P(TerminalHarness, CtrlCEndsTheProgramAndIsSeen) {
    Target& target = startTarget(GetParam(), documentWith(kSentence));
    ASSERT_NE(target.window(), XCB_NONE);
    ASSERT_TRUE(target.isTerminal());
    ASSERT_TRUE(target.stillRunning());
    ASSERT_TRUE(desktop().xdotool({"key", "ctrl+c"}));
    EXPECT_TRUE(waitUntil([&] { return !target.stillRunning(); })) << "Ctrl+C went unseen";
}

INSTANTIATE_TEST_SUITE_P(Targets, TerminalHarness, ::testing::Values("xterm", "xfce4-terminal"),
                         [](const auto& info) { return safeName(info.param); });
