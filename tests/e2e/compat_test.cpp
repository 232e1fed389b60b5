// The transforms against the applications people use: editors (mousepad,
// gedit, kwrite), browsers (Chromium, Firefox) and terminals (xterm,
// xfce4-terminal), one table of cases over one table of targets.
//
// QUILLOAI_E2E_TARGETS chooses the targets (see targets.h); QUILLOAI_E2E_RUNS
// sets how many transforms the repeated cases make in a row (20 by default).
// Each case prints one "[compat]" line with its outcome, which
// compat-matrix.sh gathers into a table.
#include "e2e/cpu_load.h"
#include "e2e/fixture.h"
#include "e2e/stream_runs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

const std::string kMenuHotkey = "ctrl+alt+super+space";
const std::string kDoneLine = "Готово: ответ вставлен";
const std::string kLeftOnClipboardLine = "Готово: ответ не вставлен, он оставлен в буфере обмена";

// A terminal's line selection may carry its line break into the prompt.
std::string withoutLineBreak(std::string text) {
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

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

// The outcome of one case on one target, printed as one line when the test
// ends, however it ends.
class CompatRecord {
public:
    CompatRecord(std::string target, std::string name)
        : target_(std::move(target)), name_(std::move(name)) {}
    ~CompatRecord() {
        std::ostringstream line;
        line << "[compat] target=" << target_ << " case=" << name_
             << " result=" << (::testing::Test::HasFailure() ? "fail" : "pass")
             << " runs=" << runs() << " exact=" << count(Outcome::Exact)
             << " untouched=" << count(Outcome::Untouched) << " lost=" << count(Outcome::Lost)
             << " doubled=" << count(Outcome::Doubled) << " misplaced=" << count(Outcome::Misplaced)
             << " told=" << told_;
        if (!note_.empty()) {
            line << " note=" << note_;
        }
        std::cout << line.str() << std::endl;
    }

    void add(Outcome outcome) { outcomes_.push_back(outcome); }
    // A run the application gave up on and told the user about: counted
    // apart from the outcomes, which are those of runs that claim success.
    void addTold() { ++told_; }
    // A change after the run was judged (a late paste) re-judges it.
    void rejudgeLast(Outcome outcome) { outcomes_.back() = outcome; }
    bool empty() const { return outcomes_.empty(); }
    void note(const std::string& text) { note_ = text; }

private:
    std::size_t runs() const { return outcomes_.size() + told_; }
    std::size_t count(Outcome outcome) const {
        return static_cast<std::size_t>(std::count(outcomes_.begin(), outcomes_.end(), outcome));
    }

    std::string target_;
    std::string name_;
    std::vector<Outcome> outcomes_;
    std::size_t told_ = 0;
    std::string note_;
};

}  // namespace

// One target of the table: skipped when not chosen or not installed.
class TargetTest : public EndToEndTest {
protected:
    void skipUnlessAvailable(const std::string& name) {
        if (!isTargetChosen(name)) {
            GTEST_SKIP() << name << " is not in QUILLOAI_E2E_TARGETS";
        }
        if (!isTargetInstalled(name)) {
            GTEST_SKIP() << name << " is not installed";
        }
    }

    // The application (streaming its answers) and the target with the three-line document.
    Target& startOn(const std::string& name) {
        writeSettings(true);
        startApp();
        return startTarget(name, documentWith(kSentence));
    }

    // Selects line 2 of `target`, whose document is `before`, as the user does.
    void selectSentence(Target& target, const std::string& before) {
        ASSERT_TRUE(target.waitForFocus()) << target.name() << " is not the focused window";
        target.selectLine(2);
        ASSERT_TRUE(target.waitForSelection(target.selectedLine(before)))
            << "line 2 of " << target.name() << " is not selected; PRIMARY holds \""
            << desktop().readSelection("PRIMARY").value_or("<nothing>") << "\"";
    }

    // Waits until the transform number `run` (from 1) has ended: the answer
    // is in; or, the spinner gone, an error or a give-up ended the transform.
    // The network answer alone is not the end: its last paste may still wait.
    bool waitForTransformEnd(std::size_t run, std::chrono::milliseconds bound = 60s) {
        return pollUntil(
            [&] {
                const std::vector<std::string> log = app_->log();
                std::size_t starts = 0;
                auto line = log.begin();
                for (; line != log.end() && starts < run; ++line) {
                    starts += startsWith(*line, "Старт: ") ? 1 : 0;
                }
                if (starts < run) {
                    return false;
                }
                bool over = false;
                for (; line != log.end(); ++line) {
                    if (startsWith(*line, kDoneLine)) {
                        return true;
                    }
                    // Otherwise a transform ends on an error or on giving
                    // up ("Готово: ответ не вставлен…"), once the spinner is gone.
                    over = over || startsWith(*line, "Ошибка") || startsWith(*line, "Готово");
                }
                return over && shownPopup() == XCB_NONE;
            },
            bound);
    }

    // Opens the action menu at the pointer and waits for it.
    bool openActionMenu() {
        return desktop().pressHotkey(kMenuHotkey) &&
               pollUntil([this] { return shownPopup() != XCB_NONE; });
    }

    std::string lastLogLine() {
        const std::vector<std::string> log = app_->log();
        return log.empty() ? std::string() : log.back();
    }

    std::string promptSelection() {
        return withoutLineBreak(selectedTextOf(server_.requests().back()));
    }
};

// --- streamed answers replacing the selection, many runs in a row

struct StreamCase {
    const char* name;
    std::vector<std::string> pieces;
    std::chrono::milliseconds gap;
};

void PrintTo(const StreamCase& streamCase, std::ostream* out) {
    *out << streamCase.name;
}

class StreamIntoTarget
    : public TargetTest,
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

class LoadedStreamIntoTarget : public TargetTest,
                               public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        skipUnlessAvailable(GetParam());
        if (!IsSkipped()) {
            TargetTest::SetUp();
        }
    }
};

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

class OnTarget : public TargetTest, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        skipUnlessAvailable(GetParam());
        if (!IsSkipped()) {
            TargetTest::SetUp();
        }
    }
};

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

INSTANTIATE_TEST_SUITE_P(Targets, OnTarget, ::testing::ValuesIn(allTargetNames()),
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
    CompatRecord record(nameB, use == MenuUse::EntryPicked ? "menuInA-hotkeyInB"
                                                           : "menuClosedInA-hotkeyInB");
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
        ASSERT_TRUE(pollUntil([this] { return shownPopup() == XCB_NONE; })) << "the menu stays";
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
        ASSERT_TRUE(pollUntil([&] { return desktop().readSelection(selection) == text; }))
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
    EXPECT_TRUE(pollUntil([&] { return !target.stillRunning(); })) << "Ctrl+C went unseen";
}

INSTANTIATE_TEST_SUITE_P(Targets, TerminalHarness, ::testing::Values("xterm", "xfce4-terminal"),
                         [](const auto& info) { return safeName(info.param); });
