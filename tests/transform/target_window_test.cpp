// The answer lands only in the window its text came from: pieces wait while
// another window (or a menu of ours) has the focus, a window that is closed
// or never comes back gets nothing and the answer is left on the clipboard,
// and a newer trigger stops the older transform's keys at once.
#include "hotkeys/hotkey_keys.h"
#include "support/pipeline_fixture.h"

#include <QApplication>
#include <QMenu>

#include <algorithm>

#include <gmock/gmock.h>

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Ten numbered pieces, `gapMs` apart.
std::vector<std::string> tenPieces() {
    std::vector<std::string> pieces;
    for (int i = 1; i <= 10; ++i) {
        pieces.push_back("p" + std::to_string(i) + " ");
    }
    return pieces;
}

class TargetWindowTest : public PipelineFixture {
protected:
    void SetUp() override {
        if (!setUpWithHotkeys()) {
            return;
        }
        desktop_.scriptCopy("terminal", {"terminal text", 3, true});
        desktop_.clearJournal();
        logs_.clear();
        QObject::connect(&pipeline(), &TransformPipeline::userAlerted, &app_,
                         [this](const std::string& what) { alerts_.push_back(what); });
    }
    void press(std::uint32_t keyCode) {
        ASSERT_TRUE(desktop_.pressHotkey(keyCode, kActionHotkeyModifiers));
        QCoreApplication::processEvents();
    }
    // Runs until the first piece went into the editor.
    void untilFirstPaste() {
        ASSERT_TRUE(waitFor([&] { return !desktop_.pastes("editor").empty(); }, 10));
    }
    // Lets the virtual clock move on by `ms` while events run.
    void runEventsForVirtual(int ms) {
        const std::int64_t end = desktop_.nowMs() + ms;
        ASSERT_TRUE(waitFor([&] { return desktop_.nowMs() >= end; }, 10));
    }
    bool claimsPasted() const {
        for (const std::string& line : logs_.lines()) {
            if (line.rfind("Готово: ответ вставлен", 0) == 0) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::string> alerts_;
};

TEST_F(TargetWindowTest, PiecesWaitWhileAnotherWindowHasTheFocusAndGoInWhenItIsBack) {
    setStreaming(true);
    const std::vector<std::string> pieces = tenPieces();
    server_.enqueue(ScriptedResponse::openAIStream(pieces, true, std::chrono::milliseconds(40)));
    press(18);
    untilFirstPaste();

    desktop_.setFrontmost(kTerminal);  // the user switches windows
    ASSERT_TRUE(waitFor([&] { return !pipeline().requestInFlight(); }, 10));
    runEventsForVirtual(500);
    EXPECT_THAT(desktop_.pastes("terminal"), IsEmpty()) << "nothing typed into the other window";
    EXPECT_FALSE(pipeline().idle()) << "the answer waits for its window";

    const std::size_t pastesBefore = desktop_.pastes("editor").size();
    desktop_.setFrontmost(kEditor);
    ASSERT_TRUE(waitForTransformEnd());
    EXPECT_EQ(pastedInto("editor"), joined(pieces));
    EXPECT_EQ(desktop_.pastes("editor").size(), pastesBefore + 1)
        << "what waited goes in one paste";
    EXPECT_THAT(logLines(), Contains("Готово: ответ вставлен потоково (t=#)"));
    EXPECT_THAT(logLines(), Contains(StartsWith("Вставка: окно editor не в фокусе")));
    EXPECT_THAT(alerts_, IsEmpty());
}

// A window that does not come back within the bound, or is closed, gets
// nothing more: the whole answer is on the clipboard and the user is told.
struct LostWindowCase {
    const char* name;
    bool streaming;
    bool closed;
};

class LostWindowTest : public TargetWindowTest,
                       public ::testing::WithParamInterface<LostWindowCase> {};

TEST_P(LostWindowTest, LeavesTheWholeAnswerOnTheClipboardAndTellsOnce) {
    const LostWindowCase& c = GetParam();
    setStreaming(c.streaming);
    const std::vector<std::string> pieces = tenPieces();
    if (c.streaming) {
        server_.enqueue(
            ScriptedResponse::openAIStream(pieces, true, std::chrono::milliseconds(40)));
    } else {
        server_.enqueue(ScriptedResponse::body(200, wholeAnswer(joined(pieces))));
    }
    press(18);
    if (c.streaming) {
        untilFirstPaste();
    } else {
        ASSERT_TRUE(waitFor([&] { return pipeline().requestInFlight(); }, 1));
    }
    if (c.closed) {
        desktop_.closeWindow(kEditor);
    }
    desktop_.setFrontmost(kTerminal);
    // Up to 30 s of the virtual clock pass while the transform waits.
    ASSERT_TRUE(waitFor([&] { return pipeline().idle(); }, 200, 20000));
    EXPECT_THAT(desktop_.pastes("terminal"), IsEmpty());
    EXPECT_EQ(desktop_.clipboardText(), joined(pieces));
    EXPECT_EQ(desktop_.journal().back(), "beep");
    EXPECT_FALSE(claimsPasted());
    EXPECT_THAT(logLines(),
                Contains("Готово: ответ не вставлен, он оставлен в буфере обмена (t=#)"));
    const std::vector<std::string> lines = logs_.lines();
    const auto left = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("Готово: ответ не вставлен", 0) == 0;
    });
    ASSERT_NE(left, lines.end());
    EXPECT_EQ(logs_.levelOf(*left), LogLevel::warning) << "the system log files it as a warning";
    EXPECT_THAT(logLines(), Contains(StartsWith(c.closed ? "Вставка: окно editor закрыто"
                                                         : "Вставка: окно editor не вернулось")));
    ASSERT_EQ(alerts_.size(), 1u) << "told once";
    EXPECT_THAT(alerts_[0], StartsWith("Ответ не вставлен: окно editor"));
}

INSTANTIATE_TEST_SUITE_P(Cases, LostWindowTest,
                         ::testing::Values(LostWindowCase{"StreamedNeverBack", true, false},
                                           LostWindowCase{"StreamedClosed", true, true},
                                           LostWindowCase{"WholeNeverBack", false, false},
                                           LostWindowCase{"WholeClosed", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A Paste typed just as the user switches windows reaches no window, and
// nothing of it is fetched: it is pasted again, in front of what came
// since, once its window is back, not taken for a target that ignores it.
class PasteAsTheFocusLeavesTest : public TargetWindowTest,
                                  public ::testing::WithParamInterface<bool> {};

TEST_P(PasteAsTheFocusLeavesTest, GoesInAgainWhenTheWindowIsBack) {
    const bool streaming = GetParam();
    setStreaming(streaming);
    const std::vector<std::string> pieces = tenPieces();
    if (streaming) {
        server_.enqueue(
            ScriptedResponse::openAIStream(pieces, true, std::chrono::milliseconds(40)));
    } else {
        server_.enqueue(ScriptedResponse::body(200, wholeAnswer(joined(pieces))));
    }
    desktop_.setPasteFetchDelay(std::nullopt);  // the first Paste goes nowhere
    press(18);
    ASSERT_TRUE(waitFor(
        [&] {
            const std::vector<std::string> lines = logs_.lines();
            return std::find(lines.begin(), lines.end(), "Эмуляция вставки") != lines.end();
        },
        10));
    desktop_.setFrontmost(kTerminal);
    desktop_.setPasteFetchDelay(0);
    ASSERT_TRUE(waitFor([&] { return !pipeline().requestInFlight(); }, 10));
    runEventsForVirtual(platform::TextTransfer::kPasteFetchTimeoutMs + 500);
    EXPECT_THAT(desktop_.pastes("terminal"), IsEmpty());

    desktop_.setFrontmost(kEditor);
    ASSERT_TRUE(waitForTransformEnd());
    EXPECT_EQ(pastedInto("editor"), joined(pieces));
    EXPECT_TRUE(claimsPasted());
    EXPECT_THAT(alerts_, IsEmpty());
    EXPECT_THAT(desktop_.pastes("terminal"), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Answers, PasteAsTheFocusLeavesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Streamed" : "Whole"; });

// The menu's window is re-activated to copy; when the window manager does
// not do it, nothing is copied from whatever window has the focus.
TEST_F(TargetWindowTest, FailedActivationCopiesNothingAndIsTold) {
    setStreaming(false);
    bool menuShown = false;
    QObject::connect(&pipeline(), &TransformPipeline::actionMenuRequested, &app_, [&] {
        app_.actionMenu().menu().hide();  // dismissed
        menuShown = true;
    });
    desktop_.scriptCopy("editor", {"x", 1, false});  // nothing selected: no early copy
    press(49);
    ASSERT_TRUE(waitFor([&] { return menuShown && pipeline().idle(); }, 10));
    desktop_.refuseActivation(kEditor);
    desktop_.clearJournal();

    press(18);
    ASSERT_TRUE(waitForTransformEnd());
    EXPECT_THAT(desktop_.journal(), Not(Contains(StartsWith("key down"))));
    EXPECT_EQ(server_.requestCount(), 0u);
    EXPECT_EQ(desktop_.journal().back(), "beep");
    EXPECT_THAT(logLines(), Contains("Ошибка: окно editor не активировалось, текст не взят (t=#)"));
    EXPECT_EQ(alerts_.size(), 1u);
}

// A menu of ours holds the keyboard while it is open: a Paste now would go
// to it. The pieces wait, and the answer completes exactly once it closes.
TEST_F(TargetWindowTest, PastesWaitWhileAMenuOfOursIsOpen) {
    setStreaming(true);
    const std::vector<std::string> pieces = tenPieces();
    server_.enqueue(ScriptedResponse::openAIStream(pieces, true, std::chrono::milliseconds(40)));
    press(18);
    untilFirstPaste();

    QMenu menu;
    menu.addAction("Настройки");
    menu.popup(QPoint(10, 10));
    ASSERT_TRUE(waitFor([&] { return QApplication::activePopupWidget() == &menu; }));
    ASSERT_TRUE(waitFor([&] { return !pipeline().requestInFlight(); }, 10));
    const std::size_t whileOpen = desktop_.pastes("editor").size();
    runEventsForVirtual(500);
    EXPECT_EQ(desktop_.pastes("editor").size(), whileOpen);

    menu.hide();
    ASSERT_TRUE(waitForTransformEnd());
    EXPECT_EQ(pastedInto("editor"), joined(pieces));
    EXPECT_TRUE(claimsPasted());
}

// A newer trigger stops the older transform at once: none of its pending
// pieces is typed after the press, and its answer never replaces the new
// selection.
TEST_F(TargetWindowTest, NewTriggerStopsTheOlderTransformsKeysAtOnce) {
    setStreaming(true);
    server_.enqueue(ScriptedResponse::openAIStream({"old-1 ", "old-2 ", "old-3 ", "old-4 "}, true,
                                                   std::chrono::milliseconds(60)));
    server_.enqueue(ScriptedResponse::openAIStream({"new"}));
    press(18);
    untilFirstPaste();
    // Pieces are gathered, not yet pasted, when the user presses again.
    ASSERT_TRUE(waitFor([&] { return !pipeline().streamingPaste().pendingDeltaBuffer().empty(); }));
    const std::vector<std::string> before = desktop_.pastes("editor");
    desktop_.scriptCopy("editor", {"second selection", 3, true});
    desktop_.clearJournal();
    press(19);
    ASSERT_TRUE(waitForTransformEnd());
    runEventsForVirtual(600);

    std::vector<std::string> expected = before;
    expected.push_back("new");
    EXPECT_EQ(desktop_.pastes("editor"), expected);
    const std::vector<std::string>& journal = desktop_.journal();
    const auto copy = std::find(journal.begin(), journal.end(), "key down C+Cmd");
    ASSERT_NE(copy, journal.end());
    EXPECT_EQ(std::find(journal.begin(), copy, "key down V+Cmd"), copy)
        << "no key of the older transform after the press";
    EXPECT_EQ(server_.requestCount(), 2u);
    EXPECT_EQ(promptOf(1), "Переведи на английский, верни только ответ ↓\nsecond selection");
}

// A terminal runs what a pasted line says and may ask before a paste of
// several lines: it gets the whole answer in one paste at the end.
TEST_F(TargetWindowTest, TerminalGetsTheStreamedAnswerInOnePaste) {
    setStreaming(true);
    const platform::RunningApp xfce{"Xfce4-terminal", 300, 11};
    desktop_.behaveAsTerminal("Xfce4-terminal", {});
    desktop_.scriptCopy("Xfce4-terminal", {"ls -l", 3, true});
    desktop_.setFrontmost(xfce);
    const std::vector<std::string> pieces = {"line one\n", "line two\n", "end"};
    server_.enqueue(ScriptedResponse::openAIStream(pieces, true, std::chrono::milliseconds(60)));
    press(18);
    ASSERT_TRUE(waitForTransformEnd());
    EXPECT_THAT(desktop_.pastes("Xfce4-terminal"), ElementsAre(joined(pieces)));
    EXPECT_EQ(desktop_.interrupts("Xfce4-terminal"), 0);
    EXPECT_THAT(logLines(), Contains("Готово: ответ вставлен потоково (t=#)"));
}

// Where the desktop cannot tell which window has the focus (KWin), keys go
// to the focused window as before.
TEST_F(TargetWindowTest, WhereTheFocusIsUnknownPastesAreNotHeld) {
    setStreaming(true);
    desktop_.setTellsFocus(false);
    const std::vector<std::string> pieces = tenPieces();
    server_.enqueue(ScriptedResponse::openAIStream(pieces, true, std::chrono::milliseconds(20)));
    press(18);
    ASSERT_TRUE(waitForTransformEnd());
    EXPECT_EQ(pastedInto("editor"), joined(pieces));
}

}  // namespace
