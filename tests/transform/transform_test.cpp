// The transform pipeline end to end on the fake desktop: capture, prompt,
// request to a loopback chat-completion server, whole and streamed paste.
#include "hotkeys/hotkey_keys.h"
#include "providers/error_texts.h"
#include "support/pipeline_fixture.h"
#include "tray/status_item.h"

#include <QAction>
#include <QImage>
#include <QMenu>

#include <gmock/gmock.h>

#include <algorithm>

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs each test against the fake desktop and the loopback server from PipelineFixture. The action
// menu's request is answered by pickFromMenu with whatever choose() set beforehand, so a test
// picks its menu answer before pressing the hotkey.
class TransformTest : public PipelineFixture {
protected:
    // When hotkey registration fails, the menu handler is never connected and the journal and logs
    // keep what setup wrote. Clearing both at the end means every expectation below starts from
    // the test's own first press.
    void SetUp() override {
        if (!setUpWithHotkeys()) {
            return;
        }
        // The lambda runs as soon as the pipeline emits actionMenuRequested, while the press that
        // opened the menu is still being handled. Because app_ is the context object, Qt drops the
        // connection when app_ is destroyed.
        QObject::connect(&pipeline(), &TransformPipeline::actionMenuRequested, &app_,
                         [this] { pickFromMenu(); });
        desktop_.clearJournal();
        logs_.clear();
    }
    // Presses a combination the way the user does and lets the queued hop run.
    void press(std::uint32_t keyCode) {
        // A failing ASSERT here returns only from this helper, not from the calling test.
        // processEvents then runs the work the hotkey callback queued, so the transform has
        // started by the time press() returns.
        ASSERT_TRUE(desktop_.pressHotkey(keyCode, kActionHotkeyModifiers));
        QCoreApplication::processEvents();
    }
    // What the user does when the action menu pops up: pick `entry`, or
    // dismiss it (-1).
    void choose(int entry) { menuChoice_ = entry; }
    // Plays the user's part while the menu is open: it checks that the popup is shown, hides it as
    // a click would, and then fires the chosen QAction directly.
    void pickFromMenu() {
        QMenu& menu = app_.actionMenu().menu();
        EXPECT_TRUE(menu.isVisible()) << "the menu pops up";
        menu.hide();
        // With the default of -1, or after choose(-1), the menu closes with nothing picked. This
        // is the dismissed-menu path the later tests rely on.
        if (menuChoice_ >= 0) {
            menu.actions().at(menuChoice_)->trigger();
        }
    }
    // Runs the steps a hotkey started until nothing is left to do.
    void settle() { ASSERT_TRUE(waitForTransformEnd()); }
    // The predicate never holds, so waitFor keeps processing events until its limit and the result
    // is ignored. Tests use this to let late network replies arrive after a transform has ended.
    void runEventsFor(int realMs) {
        waitFor([] { return false; }, 10, realMs);
    }
    // A spinner that has no window yet counts as hidden. Checking window() first avoids
    // dereferencing a null pointer.
    bool spinnerVisible() {
        return pipeline().spinner().window() && pipeline().spinner().window()->isVisible();
    }

    // Starts at -1, so a test that never calls choose() dismisses any menu that opens.
    int menuChoice_ = -1;
    // The preview lines read here hold the answer's first characters.
    PrivateLogValuesShown shownValues_;
};

// Entry 1 is the second item in the menu. The log numbers actions from one, which is why this
// choice appears below as "Действие: 2".
TEST_F(TransformTest, MenuPathCopiesOnceAndPastesIntoTheRememberedApplication) {
    setStreaming(false);
    server_.enqueue(ScriptedResponse::body(200, wholeAnswer("Hello, world")));
    choose(1);  // "English"
    desktop_.setPointer({640, 400});
    // This combination opens the action menu rather than running an action, as the log lines below
    // show.
    press(49);
    // The menu opened from QuilloAI; the answer goes back to the editor.
    ASSERT_TRUE(waitForTransformEnd());

    // The prompt is the template's body, then " ↓\n", then the captured text exactly as copied.
    EXPECT_EQ(promptOf(0), "Переведи на английский, верни только ответ ↓\nselected text");
    EXPECT_THAT(desktop_.pastes("editor"), ElementsAre("Hello, world"));
    EXPECT_EQ(desktop_.clipboardText(), "Hello, world");
    // The Copy stroke reaches the editor before QuilloAI activates itself for the menu. Focus then
    // returns to the editor with an 80 ms pause, the clipboard is cleared and set to the answer,
    // and only then comes the Paste stroke and the wait for the target to read it.
    EXPECT_THAT(
        desktop_.journal(),
        ElementsAre("key down C+Cmd", "key up C+Cmd", "activate self", "clipboard clear",
                    "activate editor", "sleep 80", "clipboard clear", "clipboard set Hello, world",
                    "key down V+Cmd", "key up V+Cmd", "wait paste taken"))
        << "the clipboard already holds the whole answer: it is not taken from the target";
    // logLines() replaces timings with #, so this list does not depend on the clock. "символов=13"
    // is the length of "selected text", which is 13 characters.
    EXPECT_THAT(
        logLines(),
        ElementsAre("Нажата горячая клавиша", "Показ меню действий", "Эмуляция копирования",
                    "Ожидание изменения буфера обмена", "Действие: 2",
                    "Старт: выбран пункт меню «English» (t=#)",
                    "Буфер: начальный счётчик изменений=1 (t=#)",
                    "Буфер: использую текст, скопированный при открытии меню (символов=13) (t=#)",
                    "Запрос: сформирован промпт (длина текста=13) (t=#)",
                    "Буфер: очищен перед ожиданием ответа (t=#)", "Сеть: отправка запроса (t=#)",
                    "Сеть: ответ завершён (t=#, от запроса=#)",
                    "Сеть: ответ получен, превью=\"Hello, world\" (t=#, от запроса=#)",
                    "Фокус: возвращаюсь в приложение для вставки полного ответа (t=#)",
                    "Эмуляция вставки", "Готово: ответ вставлен целиком (t=#)"));
    // Once the paste is done, the spinner is gone and the pre-copied text is used up, so the next
    // hotkey copies afresh.
    EXPECT_FALSE(spinnerVisible());
    EXPECT_FALSE(pipeline().preCopiedText().has_value());
}

// Without a menu there is no remembered application: the action works on whatever is frontmost,
// and the journal opens with the Copy keystroke.
TEST_F(TransformTest, ActionHotkeyBeforeAnyMenuCopiesFromTheFrontmostApplication) {
    setStreaming(false);
    server_.enqueue(ScriptedResponse::body(200, wholeAnswer("Fixed.")));
    press(18);  // Ctrl+Opt+Cmd+1: "Grammar"
    ASSERT_TRUE(waitForTransformEnd());
    // No activation entry at all: focus never moves during a direct action hotkey.
    EXPECT_THAT(desktop_.journal(), Not(Contains(::testing::StartsWith("activate"))));
    EXPECT_EQ(desktop_.journal().front(), "key down C+Cmd");
    EXPECT_EQ(promptOf(0),
              "Check grammar, use the written language, don't change the meaning oftext and "
              "write only one option ↓\nselected text");
    EXPECT_THAT(desktop_.pastes("editor"), ElementsAre("Fixed."));
    // Grammar is the first action, and the log counts from one.
    EXPECT_THAT(logLines(), Contains("Действие: 1"));
}

// Wayland with data-control: the selection is read as it is, with no Copy
// keystroke, from any application; the answer is pasted as usual.
TEST_F(TransformTest, SelectionIsReadWithoutACopyStrokeWhereTheDesktopKeepsIt) {
    // The desktop here hands out the editor's selection directly, so capture needs neither a Copy
    // keystroke nor a clipboard change.
    setStreaming(false);
    desktop_.setReadsSelectionWithoutCopy(true);
    desktop_.selectIn("editor", "selected, never copied");
    server_.enqueue(ScriptedResponse::body(200, wholeAnswer("Fixed.")));
    press(18);
    ASSERT_TRUE(waitForTransformEnd());
    // No Copy keystroke is sent, yet the prompt still ends with the selection set by selectIn.
    EXPECT_THAT(desktop_.journal(), Not(Contains(::testing::StartsWith("key down C"))));
    EXPECT_THAT(promptOf(0), ::testing::EndsWith("\nselected, never copied"));
    EXPECT_THAT(desktop_.pastes("editor"), ElementsAre("Fixed."));
    EXPECT_THAT(logLines(),
                Contains(::testing::StartsWith("Буфер: беру выделенный текст без копирования")));
}

// The menu is opened over the editor and dismissed, so the editor is remembered as the previous
// application but nothing is pre-copied.
TEST_F(TransformTest, ActionHotkeyInTheMenusWindowReturnsToIt) {
    setStreaming(false);
    choose(-1);
    // The menu opened over the editor with nothing selected, then dismissed.
    desktop_.scriptCopy("editor", {"x", 1, false});
    press(49);
    settle();
    // The failed copy at menu time leaves no pre-copied text, so the next action has to copy
    // again.
    ASSERT_FALSE(pipeline().preCopiedText().has_value());
    desktop_.scriptCopy("editor", {"selected text", 3, true});
    server_.enqueue(ScriptedResponse::body(200, wholeAnswer("Polished")));
    desktop_.clearJournal();
    logs_.clear();

    // Because the editor is remembered, the action reactivates it and waits 200 ms before copying.
    // The virtual clock moves from 0 to 200 ms over that pause, as the raw log lines show.
    press(21);  // action hotkey 4: "Polite"
    ASSERT_TRUE(waitForTransformEnd());
    // Only the first five entries are compared: activation, pause, Copy stroke, and the clipboard
    // clear that precedes waiting for the copy.
    EXPECT_THAT(std::vector(desktop_.journal().begin(), desktop_.journal().begin() + 5),
                ElementsAre("activate editor", "sleep 200", "key down C+Cmd", "key up C+Cmd",
                            "clipboard clear"));
    // logs_.lines() keeps the real timings, unlike logLines(), so the 0 ms and 200 ms stamps are
    // checked exactly.
    EXPECT_THAT(logs_.lines(), Contains("Фокус: активирую предыдущее приложение editor (t=0мс)"));
    EXPECT_THAT(logs_.lines(), Contains("Фокус: пауза 200мс после активации (t=200мс)"));
    EXPECT_THAT(desktop_.pastes("editor"), ElementsAre("Polished"));
}

// The menu's pre-copied text belongs to the editor; an action pressed while a different window is
// frontmost must ignore it and copy from that window instead.
TEST_F(TransformTest, ActionHotkeyInAnotherWindowWorksOnThatWindowsSelection) {
    setStreaming(false);
    choose(-1);
    press(49);  // the menu over the editor copies its selection, then is dismissed
    settle();
    ASSERT_EQ(pipeline().preCopiedText(), "selected text");

    desktop_.setFrontmost(kTerminal);
    desktop_.scriptCopy("terminal", {"text of the other window", 3, true});
    server_.enqueue(ScriptedResponse::body(200, wholeAnswer("Polished")));
    desktop_.clearJournal();
    logs_.clear();
    press(21);  // action hotkey 4: "Polite"
    ASSERT_TRUE(waitForTransformEnd());

    // The terminal is frontmost, so the remembered editor is not brought back.
    EXPECT_THAT(desktop_.journal(), Not(Contains(::testing::StartsWith("activate"))))
        << "no re-activation and no pause: the window is already the active one";
    EXPECT_THAT(desktop_.journal(), Not(Contains(::testing::StartsWith("sleep"))));
    EXPECT_EQ(promptOf(0),
              "Make it sound soft and polite, use the written language, dont change the meaning "
              "of text and write only one option ↓\ntext of the other window");
    EXPECT_THAT(desktop_.pastes("terminal"), ElementsAre("Polished"));
    EXPECT_THAT(desktop_.pastes("editor"), IsEmpty());
    // Acting in another window forgets the remembered application. That is why the later hotkey in
    // the editor runs without the 200 ms pause.
    EXPECT_FALSE(pipeline().previousApp().has_value());

    // Back in the editor, later hotkeys work there without the menu's pauses.
    desktop_.setFrontmost(kEditor);
    server_.enqueue(ScriptedResponse::body(200, wholeAnswer("Again")));
    desktop_.clearJournal();
    press(18);
    ASSERT_TRUE(waitForTransformEnd());
    EXPECT_THAT(desktop_.journal(), Not(Contains(::testing::StartsWith("sleep"))));
    EXPECT_THAT(desktop_.pastes("editor"), ElementsAre("Again"));
}

// A dismissed menu sends no request, but its copied text waits for the next action in the same
// window.
TEST_F(TransformTest, DismissedMenuLeavesItsTextForTheNextTransform) {
    setStreaming(false);
    choose(-1);
    press(49);
    settle();
    EXPECT_EQ(pipeline().preCopiedText(), "selected text");
    // requestCount is zero because dismissing the menu never reaches the network.
    EXPECT_EQ(server_.requestCount(), 0u);
    desktop_.clearJournal();

    server_.enqueue(ScriptedResponse::body(200, wholeAnswer("Текст")));
    press(20);  // action hotkey 3: "Russian"
    ASSERT_TRUE(waitForTransformEnd());
    // The pre-copied text is used as it is: no new Copy keystroke is sent.
    EXPECT_THAT(desktop_.journal(), Not(Contains("key down C+Cmd")));
    EXPECT_EQ(promptOf(0), "Переведи на русский, верни только ответ ↓\nselected text");
    // The pre-copied text is consumed by this transform, so a third press would copy again.
    EXPECT_FALSE(pipeline().preCopiedText().has_value());
}

// The clipboard already holds earlier text when the menu's copy changes nothing. The pipeline
// keeps that earlier text as the pre-copied text instead of dropping it.
TEST_F(TransformTest, MenuOverNothingSelectedKeepsTheEarlierClipboardText) {
    desktop_.scriptCopy("editor", {"ignored", 1, false});
    desktop_.changeClipboardExternally("copied earlier");
    choose(-1);
    press(49);
    settle();
    EXPECT_THAT(
        logLines(),
        Contains("Буфер: копирование не сработало при открытии меню, оставляю исходный буфер"));
    EXPECT_EQ(pipeline().preCopiedText(), "copied earlier");
}

// Each failure ends with an error line, a beep and no request. The journal and logs are cleared
// per case so every check sees only that case.
TEST_F(TransformTest, CopyFailuresBeepAndSendNothing) {
    struct Case {
        const char* what;
        platform::FakeDesktop::CopyScript copy;
        std::vector<std::string> lastLines;
    };
    // Three cases: a clipboard that never changes and times out; a change with no plain text; and
    // a change to an empty string, which is treated the same as no text.
    const std::vector<Case> cases = {
        {"clipboard untouched",
         {"x", 1, false},
         {"Ожидание изменения буфера обмена: таймаут",
          "Ошибка: буфер не изменился после копирования (t=#)"}},
        {"no plain text",
         {std::nullopt, 5, true},
         {"Буфер: скопировано символов=0 (t=#)",
          "Ошибка: нет текста в буфере после копирования (t=#)"}},
        {"empty text",
         {"", 5, true},
         {"Буфер: скопировано символов=0 (t=#)",
          "Ошибка: нет текста в буфере после копирования (t=#)"}},
    };
    for (const Case& c : cases) {
        desktop_.scriptCopy("editor", c.copy);
        desktop_.clearJournal();
        logs_.clear();
        press(18);
        settle();
        const std::vector<std::string> lines = logLines();
        // Checking the size first keeps lines.end() - 2 within the vector.
        ASSERT_GE(lines.size(), 2u) << c.what;
        EXPECT_THAT(std::vector(lines.end() - 2, lines.end()),
                    ::testing::ElementsAreArray(c.lastLines))
            << c.what;
        // Only the final line is checked for error level; the lines before it may be
        // informational.
        EXPECT_EQ(logs_.levelOf(logs_.lines().back()), LogLevel::error) << c.what;
        EXPECT_EQ(desktop_.journal().back(), "beep") << c.what;
        EXPECT_FALSE(spinnerVisible()) << c.what;
        EXPECT_FALSE(pipeline().requestInFlight()) << c.what;
    }
    // Across all three cases, not one request reached the server.
    EXPECT_EQ(server_.requestCount(), 0u);
}

// The body is trimmed at both ends and the captured text is left untouched. A body that is empty
// after trimming leaves the prompt as the bare text, with no arrow or newline.
TEST_F(TransformTest, PromptJoinsTheTrimmedBodyAndTheUntouchedText) {
    setStreaming(false);
    // A single scripted copy serves every round, so each prompt carries the same text with its
    // leading and trailing whitespace.
    desktop_.scriptCopy("editor", {"  keep my spaces \n", 2, true});
    struct Case {
        std::string body;
        std::string prompt;
    };
    // Worked: "\n\n  Summarise  \n" trims to "Summarise", then " ↓\n" and the text follow. " \n\t
    // " and "" both trim to nothing.
    const std::vector<Case> cases = {
        {"\n\n  Summarise  \n", "Summarise ↓\n  keep my spaces \n"},
        {" \n\t ", "  keep my spaces \n"},
        {"", "  keep my spaces \n"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        server_.enqueue(ScriptedResponse::body(200, wholeAnswer("ok")));
        // This calls the pipeline directly, skipping the hotkey and menu, and one server response
        // is queued per round.
        pipeline().performTransform(cases[i].body, "t");
        ASSERT_TRUE(waitForTransformEnd());
        // promptOf(i) reads the i-th request the server received, so rounds are matched in order.
        EXPECT_EQ(promptOf(i), cases[i].prompt);
    }
}

// In whole mode the answer is pasted once and stays on the clipboard. The request body carries no
// "stream" key.
TEST_F(TransformTest, WholeAnswerIsPastedOnceAndLeftOnTheClipboard) {
    setStreaming(false);
    server_.enqueue(ScriptedResponse::body(200, wholeAnswer("Ответ 🙂 готов")));
    press(18);
    ASSERT_TRUE(waitForTransformEnd());
    drainEvents();
    EXPECT_THAT(desktop_.pastes("editor"), ElementsAre("Ответ 🙂 готов"));
    EXPECT_EQ(desktop_.clipboardText(), "Ответ 🙂 готов");
    // "Ответ 🙂 готов" counts as 13: five Cyrillic letters, a space, the emoji as one character, a
    // space and five more letters.
    EXPECT_EQ(pipeline().streamingPaste().streamedPasteCharCount(), 13);
    EXPECT_FALSE(nlohmann::json::parse(server_.requests().at(0).body).contains("stream"));
}

// An empty choices list yields no answer. The clipboard, cleared before the request, is never set
// again, so clipboardText() is nullopt.
TEST_F(TransformTest, EmptyAnswerBeepsAndPastesNothing) {
    setStreaming(false);
    server_.enqueue(ScriptedResponse::body(200, R"({"choices":[]})"));
    press(18);
    ASSERT_TRUE(waitForTransformEnd());
    EXPECT_THAT(desktop_.pastes("editor"), IsEmpty());
    EXPECT_EQ(desktop_.clipboardText(), std::nullopt);
    EXPECT_EQ(desktop_.journal().back(), "beep");
    EXPECT_THAT(logLines(), Contains("Ошибка: ответ пустой (t=#)"));
    EXPECT_FALSE(spinnerVisible());
}

// On a 401 the pipeline extracts error.message from the JSON body and pastes it after a fixed
// prefix, so the user sees it in the editor. The same text is logged as a network error.
TEST_F(TransformTest, ProviderErrorIsPastedAsText) {
    setStreaming(false);
    const std::string body = "{\n  \"error\": {\"message\": \"Incorrect API key\"}\n}";
    server_.enqueue(ScriptedResponse::body(401, body));
    press(18);
    ASSERT_TRUE(waitForTransformEnd());
    // The server's own message, not its JSON.
    EXPECT_THAT(desktop_.pastes("editor"), ElementsAre("Ошибка сервера: Incorrect API key"));
    EXPECT_EQ(desktop_.clipboardText(), "Ошибка сервера: Incorrect API key");
    EXPECT_EQ(desktop_.journal().back(), "beep");
    EXPECT_THAT(logs_.lines(),
                Contains(::testing::StartsWith("Ошибка сети: Ошибка сервера: Incorrect API key")));
}

// Pieces that arrive within one flush window are pasted as a single batch, and the leading
// whitespace is kept.
TEST_F(TransformTest, StreamedPiecesOfOneWindowArePastedAsOneBatch) {
    setStreaming(true);
    server_.enqueue(ScriptedResponse::openAIStream({"  ", "\n", "Hello", ", мир 🙂"}));
    press(18);
    // The virtual clock stands still once the request is out: the pieces
    // arrive within one flush window.
    ASSERT_TRUE(waitFor([&] { return pipeline().requestInFlight(); }, 1));
    // The condition also accepts the request ending, so a stream that stops early cannot hang the
    // wait; the paste checks then report it.
    ASSERT_TRUE(waitFor([&] {
        return pipeline().streamedText() == "  \nHello, мир 🙂" ||
               !pipeline().requestInFlight();
    }));
    // Advancing 50 ms of virtual time closes the flush window, and the gathered pieces are pasted
    // together.
    desktop_.advance(50);
    ASSERT_TRUE(waitForTransformEnd());
    drainEvents();
    EXPECT_THAT(desktop_.pastes("editor"), ElementsAre("  \nHello, мир 🙂"));
    EXPECT_EQ(desktop_.clipboardText(), "  \nHello, мир 🙂");
    EXPECT_THAT(logLines(),
                Contains("Сеть: получен первый токен (t=#, от запроса=#, текст=\"  \")"));
    EXPECT_THAT(logLines(), Contains("Готово: ответ вставлен потоково (t=#)"));
    EXPECT_THAT(logLines(), Not(Contains(::testing::StartsWith("Ошибка"))))
        << "the second completion of the stream changes nothing";
    // Streaming mode sets "stream": true in the request body, which the whole-answer test checks
    // is absent.
    EXPECT_TRUE(nlohmann::json::parse(server_.requests().at(0).body)["stream"].get<bool>());
}

// Pieces that show nothing, such as a zero-width space and a newline, are held back and pasted
// together with the first visible piece. After that, even a lone space is pasted by itself.
TEST_F(TransformTest, InvisiblePiecesWaitForTheFirstVisibleOne) {
    setStreaming(true);
    server_.enqueue(ScriptedResponse::openAIStream({"\u200B", "\n", "Hi", " ", "there"}, true,
                                                   std::chrono::milliseconds(120)));
    press(18);
    std::string expected;
    // Each piece comes 120 ms after the last. Waiting for it and then advancing 50 ms flushes it
    // before the next one arrives, which gives one paste per piece after "Hi".
    for (const std::string piece : {"\u200B", "\n", "Hi", " ", "there"}) {
        expected += piece;
        ASSERT_TRUE(waitFor([&] { return pipeline().streamedText() == expected; }, 1)) << expected;
        desktop_.advance(50);
    }
    ASSERT_TRUE(waitForTransformEnd());
    EXPECT_THAT(desktop_.pastes("editor"), ElementsAre("\u200B\nHi", " ", "there"));
    EXPECT_EQ(desktop_.clipboardText(), "\u200B\nHi there");
}

// When nothing visible ever arrives, the held whitespace is pasted in one piece at the end of the
// stream. It is still reported as a streamed paste.
TEST_F(TransformTest, WhitespaceOnlyStreamIsPastedWholeAtTheEnd) {
    setStreaming(true);
    server_.enqueue(
        ScriptedResponse::openAIStream({"\n", " ", "\n"}, true, std::chrono::milliseconds(60)));
    press(18);
    ASSERT_TRUE(waitForTransformEnd(25));
    EXPECT_THAT(desktop_.pastes("editor"), ElementsAre("\n \n"));
    EXPECT_THAT(logLines(), Contains("Готово: ответ вставлен потоково (t=#)"));
}

TEST_F(TransformTest, ErrorAfterStreamedPiecesIsPastedRightAfterThem) {
    setStreaming(true);
    // The false argument leaves out the stream's closing marker, and closeAbruptly drops the
    // connection, so the request ends in a network error.
    ScriptedResponse broken = ScriptedResponse::openAIStream({"Partial ", "answer"}, false);
    broken.closeAbruptly = true;
    server_.enqueue(broken);
    press(18);
    // The virtual clock stands still while the pieces and the error arrive:
    // both pieces fall into one flush window.
    ASSERT_TRUE(waitFor([&] { return pipeline().requestInFlight(); }, 1));
    ASSERT_TRUE(waitFor([&] {
        return pipeline().streamedText() == "Partial answer" || !pipeline().requestInFlight();
    }));
    ASSERT_TRUE(waitForTransformEnd());
    const std::vector<std::string> pastes = desktop_.pastes("editor");
    // Two pastes: the pieces received, then the error text, which is the same text the
    // network-error log line carries.
    ASSERT_EQ(pastes.size(), 2u);
    EXPECT_EQ(pastes[0], "Partial answer");
    EXPECT_THAT(logs_.lines(), Contains(::testing::StartsWith("Ошибка сети: " + pastes[1])));
    EXPECT_EQ(desktop_.journal().back(), "beep");
}

// Twelve pieces "w0 " to "w11 ". The target holds the first paste unread for 2500 ms, and whatever
// arrives meanwhile is joined into one later paste.
TEST_F(TransformTest, SlowTargetGetsFewerLargerPastesAndNothingLostOrDoubled) {
    setStreaming(true);
    std::vector<std::string> pieces;
    std::string answer;
    for (int i = 0; i < 12; ++i) {
        pieces.push_back("w" + std::to_string(i) + " ");
        answer += pieces.back();
    }
    server_.enqueue(ScriptedResponse::openAIStream(pieces, true, std::chrono::milliseconds(5)));
    desktop_.setPasteFetchDelay(2500);  // stopped for a while, then reads
    press(18);
    ASSERT_TRUE(waitFor([&] { return !pipeline().streamedText().empty(); }, 1));
    desktop_.advance(50);  // the first piece is pasted, and not read for a while
    // One Paste keystroke so far: the first piece was sent and the rest are held until it is read.
    ASSERT_EQ(std::count(desktop_.journal().begin(), desktop_.journal().end(), "key down V+Cmd"),
              1);
    // Everything else arrives meanwhile, while no virtual time passes.
    ASSERT_TRUE(waitFor([&] { return pipeline().streamedText() == answer; }));
    ASSERT_TRUE(waitForTransformEnd());

    // pastedInto joins every paste into the editor, so equality with the answer shows nothing was
    // lost or repeated.
    EXPECT_EQ(pastedInto("editor"), answer);
    EXPECT_EQ(desktop_.pastes("editor").size(), 2u) << "the first piece, then all the rest at once";
    EXPECT_THAT(logLines(), Contains("Готово: ответ вставлен потоково (t=#)"));
}

// Chromium fetches the text once to look at it, then again to paste it,
// sometimes long after, and inserts it later still, when its renderer gets
// to it: a clipboard that changed hands before then makes it insert
// nothing, and no request marks that moment. A streamed answer goes in as
// one paste, and nothing writes the clipboard after it.
TEST_F(TransformTest, BrowserThatPastesAfterItsLastFetchGetsTheWholeAnswerInOnePaste) {
    // The target is frontmost under the name "Chromium", so copy scripts and pastes are keyed by
    // that name.
    const platform::RunningApp browser{"Chromium", 300, 11};
    desktop_.setFrontmost(browser);
    desktop_.scriptCopy("Chromium", {"selected text", 3, true});
    // The target looks at the clipboard after 5 ms and fetches it for pasting after 400 ms. The
    // whole streamed answer has to be on the clipboard before the single Paste keystroke.
    desktop_.setPasteLookDelay(5);
    desktop_.setPasteFetchDelay(400);
    setStreaming(true);
    std::vector<std::string> pieces;
    std::string answer;
    for (int i = 0; i < 8; ++i) {
        pieces.push_back("w" + std::to_string(i) + " ");
        answer += pieces.back();
    }
    server_.enqueue(ScriptedResponse::openAIStream(pieces, true, std::chrono::milliseconds(5)));
    press(18);
    ASSERT_TRUE(waitForTransformEnd());

    EXPECT_EQ(pastedInto("Chromium"), answer);
    EXPECT_EQ(desktop_.pastes("Chromium").size(), 1u) << "the whole answer at once";
    const std::vector<std::string>& journal = desktop_.journal();
    const auto paste = std::find(journal.begin(), journal.end(), "key down V+Cmd");
    ASSERT_NE(paste, journal.end());
    // rfind(prefix, 0) == 0 is a prefix test: any journal entry after the paste that starts with
    // "clipboard " fails the check.
    EXPECT_EQ(
        std::find_if(paste, journal.end(),
                     [](const std::string& entry) { return entry.rfind("clipboard ", 0) == 0; }),
        journal.end())
        << "the clipboard was written after the paste";
    EXPECT_EQ(desktop_.clipboardText(), answer);
    EXPECT_THAT(logLines(), Contains(::testing::StartsWith("Готово: ответ вставлен")));
}

// A target that never fetches gets one Paste keystroke and nothing more. After the 4 s limit the
// answer is left on the clipboard with a beep, and no success line is logged, in both modes.
TEST_F(TransformTest, TargetThatNeverReadsGetsTheAnswerOnTheClipboardNotAClaimOfSuccess) {
    for (const bool streaming : {true, false}) {
        SCOPED_TRACE(streaming ? "streamed" : "whole");
        setStreaming(streaming);
        server_.enqueue(streaming ? ScriptedResponse::openAIStream({"One ", "two ", "three"}, true,
                                                                   std::chrono::milliseconds(60))
                                  : ScriptedResponse::body(200, wholeAnswer("One two three")));
        // std::nullopt makes the fake target never fetch the pasted text.
        desktop_.setPasteFetchDelay(std::nullopt);
        // The journal and logs are cleared per round because both modes run on the same fixture
        // one after the other.
        desktop_.clearJournal();
        logs_.clear();
        press(18);
        ASSERT_TRUE(waitForTransformEnd());
        EXPECT_EQ(
            std::count(desktop_.journal().begin(), desktop_.journal().end(), "key down V+Cmd"), 1)
            << "no keystroke after the paste that was never read";
        EXPECT_EQ(desktop_.clipboardText(), "One two three");
        EXPECT_EQ(desktop_.journal().back(), "beep");
        EXPECT_THAT(logLines(),
                    Contains("Вставка: приложение не забрало текст за 4 с, вставка остановлена"));
        EXPECT_THAT(logLines(),
                    Contains("Готово: ответ не вставлен, он оставлен в буфере обмена (t=#)"));
        EXPECT_THAT(logLines(), Not(Contains(::testing::StartsWith("Готово: ответ вставлен"))));
        EXPECT_FALSE(spinnerVisible());
    }
}

// Pieces that come while a paste waits for the target to read the one
// before join one step: a queued step per piece held many times the
// answer's size in memory.
TEST_F(TransformTest, PiecesArrivingWhileAPasteWaitsJoinOneStep) {
    // There are 302 pieces in all: "first ", "second ", then 300 copies of "ab ". The test checks
    // that pieces arriving during a paste wait are joined rather than queued one step each.
    setStreaming(true);
    std::vector<std::string> pieces = {"first ", "second "};
    pieces.insert(pieces.end(), 300, "ab ");
    ScriptedResponse response = ScriptedResponse::openAIStream(pieces);
    // chunks: the role, then one per piece, the second and the third later.
    response.chunks.at(2).delay = std::chrono::milliseconds(300);
    response.chunks.at(3).delay = std::chrono::milliseconds(300);
    server_.enqueue(response);
    desktop_.setPasteFetchDelay(2500);  // the first paste is read late
    press(18);
    ASSERT_TRUE(waitFor([&] { return pipeline().streamedText() == "first "; }, 1));
    desktop_.advance(60);  // pasted, and not read for a while
    ASSERT_TRUE(waitFor([&] { return pipeline().streamedText() == "first second "; }));
    // The second paste starts and waits for the first to be read; the rest
    // of the answer comes meanwhile, while no virtual time passes.
    desktop_.advance(60);
    std::size_t mostWaiting = 0;
    // stepsWaiting is sampled at each poll until the network metrics line appears, to catch the
    // highest queue length while the pieces pour in.
    ASSERT_TRUE(waitFor([&] {
        mostWaiting = std::max(mostWaiting, pipeline().stepsWaiting());
        const std::vector<std::string> lines = logs_.lines();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("Сеть: метрики", 0) == 0;
        });
    }));
    QCoreApplication::processEvents();  // what the network thread posted before that line
    mostWaiting = std::max(mostWaiting, pipeline().stepsWaiting());
    // At most two queued steps: the joined pieces and the stream's completion, however many pieces
    // came.
    EXPECT_LE(mostWaiting, 2u) << "the joined pieces, then the completion";

    ASSERT_TRUE(waitForTransformEnd());
    EXPECT_EQ(pastedInto("editor"), joined(pieces));
}

// The first stream sends a piece every 150 ms. A second action pressed during it replaces it, and
// none of the old stream's later pieces are pasted, even after it finishes.
TEST_F(TransformTest, NewTransformSupersedesTheOneInFlight) {
    setStreaming(true);
    server_.enqueue(ScriptedResponse::openAIStream({"old-1", "old-2", "old-3"}, true,
                                                   std::chrono::milliseconds(150)));
    server_.enqueue(ScriptedResponse::openAIStream({"new"}));
    press(18);
    ASSERT_TRUE(waitFor([&] { return pipeline().streamedText() == "old-1"; }, 1));

    desktop_.scriptCopy("editor", {"second selection", 3, true});
    press(19);
    ASSERT_TRUE(waitForTransformEnd());
    // runEventsFor gives the old request time to deliver its remaining pieces; the pastes still
    // hold only "new".
    runEventsFor(800);  // the first request runs to its end meanwhile
    EXPECT_THAT(desktop_.pastes("editor"), ElementsAre("new"));
    EXPECT_EQ(desktop_.clipboardText(), "new");
    // promptOf(1) is the second request, built from the new selection.
    EXPECT_EQ(promptOf(1), "Переведи на английский, верни только ответ ↓\nsecond selection");
}

// "Отменить запрос" is in the tray menu while a request runs; chosen, it
// ends the request: the spinner goes and nothing more of the answer is pasted.
TEST_F(TransformTest, CancelFromTheTrayEndsTheRequestAndPastesNothingMore) {
    // The cancel entry is found by its text and is shown only while a request runs. The icon is
    // compared as rendered pixels, not as an object.
    app_.statusItem().setupStatusItem();
    QAction* cancel = nullptr;
    for (QAction* entry : app_.statusItem().statusMenu()->actions()) {
        if (entry->text() == "Отменить запрос") {
            cancel = entry;
        }
    }
    ASSERT_NE(cancel, nullptr);
    EXPECT_FALSE(cancel->isVisible()) << "no request yet";
    // What the icon shows, as a panel draws it.
    const auto iconImage = [this] {
        return app_.statusItem().statusItem()->icon().pixmap(32, 32).toImage();
    };
    const QImage idle = iconImage();
    ASSERT_FALSE(idle.isNull());

    setStreaming(true);
    server_.enqueue(ScriptedResponse::openAIStream({"first", "second", "third"}, true,
                                                   std::chrono::milliseconds(400)));
    press(18);
    // Pieces come 400 ms apart, so right after the first paste the rest are still pending.
    ASSERT_TRUE(waitFor([&] { return desktop_.pastes("editor").size() == 1; }, 10));
    EXPECT_TRUE(cancel->isVisible());
    EXPECT_TRUE(spinnerVisible());
    EXPECT_EQ(app_.statusItem().statusItem()->toolTip(), "QuilloAI: запрос выполняется");
    EXPECT_NE(iconImage(), idle) << "the icon does not show the running request";

    // trigger() acts synchronously: spinner, entry, tooltip and icon are all back to idle without
    // any event processing.
    cancel->trigger();
    EXPECT_FALSE(pipeline().requestInFlight());
    EXPECT_FALSE(spinnerVisible());
    EXPECT_FALSE(cancel->isVisible());
    EXPECT_EQ(app_.statusItem().statusItem()->toolTip(), "QuilloAI");
    EXPECT_EQ(iconImage(), idle);
    // 1500 ms is enough for the remaining pieces to have come, yet only "first" was ever pasted.
    runEventsFor(1500);  // the server would have sent the rest meanwhile
    EXPECT_THAT(desktop_.pastes("editor"), ElementsAre("first"));
    EXPECT_TRUE(pipeline().idle());
    EXPECT_THAT(logs_.lines(), Contains("Запрос отменён пользователем"));
    EXPECT_THAT(logLines(), Not(Contains(::testing::StartsWith("Готово"))));
    EXPECT_THAT(logLines(), Not(Contains(::testing::StartsWith("Ошибка"))));

    // Nothing to cancel: the entry does nothing.
    cancel->trigger();
    const std::vector<std::string> lines = logs_.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Запрос отменён пользователем"), 1);
}

// A second hotkey pressed while the first action reads the clipboard waits until that capture is
// over. It then replaces the first action before its request is sent.
TEST_F(TransformTest, HotkeyPressedDuringACaptureSupersedesItOnceItsCaptureEnds) {
    setStreaming(false);
    server_.setDefaultResponse(ScriptedResponse::body(200, wholeAnswer("done")));
    bool pressed = false;
    // The hook fires on each clipboard read; the pressed flag limits it to the first read, the one
    // made during the first capture.
    desktop_.setClipboardReadHook([&] {
        if (!pressed) {
            pressed = true;
            ASSERT_TRUE(desktop_.pressHotkey(19, kActionHotkeyModifiers));
            QCoreApplication::processEvents();
        }
    });
    press(18);
    // The second transform supersedes the first: only its request goes out.
    ASSERT_TRUE(
        waitFor([&] { return pipeline().idle() && !desktop_.pastes("editor").empty(); }, 10));
    EXPECT_THAT(desktop_.pastes("editor"), ElementsAre("done"));
    // The default response answers any request, so a count of one shows the first transform never
    // sent its request.
    EXPECT_EQ(server_.requestCount(), 1u);
    const std::vector<std::string> lines = logLines();
    const auto first = std::find(lines.begin(), lines.end(), "Действие: 1");
    const auto dropped =
        std::find(lines.begin(), lines.end(), "Запрос не отправлен: его заменил новый (t=#)");
    const auto second = std::find(lines.begin(), lines.end(), "Действие: 2");
    ASSERT_NE(second, lines.end());
    EXPECT_LT(first, dropped);
    EXPECT_LT(dropped, second) << "the second transform starts after the first one's capture";
}

// Indexes -1, 4 and 8 are out of range for the four templates and have no effect, and neither does
// a hotkey beyond them or a hotkey with no templates at all.
TEST_F(TransformTest, IndexOutsideTheListDoesNothing) {
    for (const long long index : {-1LL, 4LL, 8LL}) {
        pipeline().handleQueryAction(index);
    }
    press(23);  // action hotkey 5 with four templates
    settle();
    // Deleting index 0 until the list is empty removes every template.
    while (app_.templates().size() > 0) {
        app_.templates().deleteQuery(0);
    }
    press(18);
    settle();
    EXPECT_THAT(logs_.lines(), IsEmpty());
    EXPECT_THAT(desktop_.journal(), IsEmpty());
}

// The key code and modifiers here belong to no action of ours, so the press runs only the foreign
// callback.
TEST_F(TransformTest, AnotherHotkeyOfTheDesktopRunsNothingOfOurs) {
    // The desktop calls only the registration a press belongs to: a hotkey
    // registered by other code runs its own callback and nothing of ours.
    int foreignPresses = 0;
    const auto registration =
        desktop_.registerHotkey(0, 6400, "foreign", [&foreignPresses] { ++foreignPresses; });
    ASSERT_TRUE(registration.registered());
    ASSERT_TRUE(desktop_.pressHotkey(0, 6400));
    QCoreApplication::processEvents();
    settle();
    EXPECT_EQ(foreignPresses, 1);
    EXPECT_THAT(logs_.lines(), IsEmpty());
}

}  // namespace
