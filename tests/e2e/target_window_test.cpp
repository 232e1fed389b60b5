// The answer lands only in the window its text came from, against real
// applications: the user switches to another window while the answer
// streams, presses the hotkey again while the previous answer streams, or
// opens the tray menu in the middle of it.
#include "e2e/target_test.h"

#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <thread>

namespace {

// Twelve numbered pieces: any of them in the wrong window is plain to see.
std::vector<std::string> numberedPieces(const std::string& tag) {
    std::vector<std::string> pieces;
    for (int i = 1; i <= 12; ++i) {
        pieces.push_back(tag + std::to_string(i) + " ");
    }
    return pieces;
}

std::string safeName(std::string name) {
    for (char& c : name) {
        if (c == '-') {
            c = '_';
        }
    }
    return name;
}

}  // namespace

// A: mousepad. B: each target of the table (another mousepad, gedit, a
// browser, the terminals, whose programs must read nothing).
class SwitchWindowsMidStream : public TargetTest,
                               public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        skipUnlessAvailable("mousepad");
        if (!IsSkipped()) {
            skipUnlessAvailable(GetParam());
        }
        if (!IsSkipped()) {
            TargetTest::SetUp();
        }
    }
};

TEST_P(SwitchWindowsMidStream, TheRestWaitsForTheFirstWindowAndNothingGoesIntoTheOther) {
    CompatRecord record(GetParam(), "focusChange");
    writeSettings(true);
    startApp();
    Target& a = startTarget("mousepad", documentWith(kSentence));
    Target& b = startTarget(GetParam(), documentWith("Окно B остаётся как было."));
    ASSERT_NE(a.window(), XCB_NONE);
    ASSERT_NE(b.window(), XCB_NONE);

    ASSERT_TRUE(a.activate());
    const std::string beforeA = a.contents();
    const std::string beforeB = b.contents();
    const std::vector<std::string> pieces = numberedPieces("ответ");
    streamIntoSentence(a, beforeA, pieces, 250ms);
    if (HasFatalFailure()) {
        return;
    }

    ASSERT_TRUE(b.activate()) << "B did not get the focus";
    ASSERT_TRUE(app_->waitForLogStart("Сеть: ответ завершён", 1, 30s));
    ASSERT_TRUE(app_->waitForLogStart("Вставка: окно", 1, 10s)) << "the answer does not wait";
    EXPECT_EQ(b.contents(), beforeB) << "a piece went into B";
    EXPECT_TRUE(a.isUntouchedOrPrefix(beforeA, a.contents(), joined(pieces)));

    ASSERT_TRUE(a.activate()) << "A did not get the focus back";
    ASSERT_TRUE(waitForTransformEnd(1)) << "the transform did not end";
    const std::string expected = a.withAnswer(beforeA, joined(pieces));
    const std::string afterA = a.waitForContents(expected);
    const std::string afterB = b.contents();
    record.add(afterB != beforeB    ? Outcome::Misplaced
               : afterA == expected ? Outcome::Exact
                                    : Outcome::Lost);
    EXPECT_EQ(afterA, expected);
    EXPECT_EQ(afterB, beforeB) << "B changed";
    EXPECT_TRUE(app_->waitForLogStart("Готово: ответ вставлен потоково", 1, 1s));
    EXPECT_EQ(app_->countLog("Готово: ответ не вставлен, он оставлен в буфере обмена"), 0u);
    if (b.isTerminal()) {
        EXPECT_TRUE(b.stillRunning()) << "B's program ended";
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, SwitchWindowsMidStream, ::testing::ValuesIn(allTargetNames()),
                         [](const auto& info) { return safeName(info.param); });

// Select all and press the hotkey again 0.3 to 0.9 s after the press before,
// while its answer streams: three presses a chain. Each chain ends with
// exactly the answer to the last request in place of the whole document,
// or its last transform gave up and said so (a busy machine: a paste typed
// before the press lands after the selection, and the copy takes nothing).
class SupersedeWhileStreaming : public OnTarget {
protected:
    // Whether transform number `run` (from 1) ended on an error or a paste
    // given up, which the user is told of.
    bool toldAfterStart(std::size_t run) {
        const std::vector<std::string> log = app_->log();
        std::size_t starts = 0;
        for (const std::string& line : log) {
            starts += startsWith(line, "Старт: ") ? 1 : 0;
            if (starts == run &&
                (startsWith(line, "Ошибка") || startsWith(line, "Готово: ответ не вставлен"))) {
                return true;
            }
        }
        return false;
    }
};

TEST_P(SupersedeWhileStreaming, EachChainEndsWithExactlyTheLastAnswer) {
    Target& target = startOn(GetParam());
    ASSERT_NE(target.window(), XCB_NONE);
    ASSERT_TRUE(target.waitForFocus());
    std::mt19937 random(20261217);
    std::uniform_int_distribution<int> pauseMs(300, 900);
    const std::size_t chains = runCount();
    std::size_t transforms = 0;
    std::size_t exact = 0;
    std::size_t told = 0;
    // The server answers its requests in this order. A transform superseded
    // before its request went out sends none: the answers of the requests
    // that did go out come one after the other all the same.
    std::vector<std::string> answers;
    for (std::size_t chain = 1; chain <= chains; ++chain) {
        SCOPED_TRACE("chain " + std::to_string(chain));
        for (int press = 1; press <= 3; ++press) {
            const std::vector<std::string> pieces =
                numberedPieces("c" + std::to_string(chain) + "p" + std::to_string(press) + "-");
            answers.push_back(joined(pieces));
            server_.enqueue(ScriptedResponse::openAIStream(pieces, true, 150ms));
            // Select all and the hotkey in one gesture: a paste typed
            // before the trigger may still land once the target gets to it.
            ASSERT_TRUE(desktop().xdotool({"key", "ctrl+a", "keydown", "ctrl+alt+super+1"}));
            ASSERT_TRUE(desktop().xdotool({"keyup", "ctrl+alt+super+1"}));
            ++transforms;
            if (press < 3) {
                ASSERT_TRUE(app_->waitForLogStart("Старт: ", transforms));
                // The user's own pace between two presses, not a wait.
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs(random)));
            }
        }
        ASSERT_TRUE(waitForTransformEnd(transforms)) << "the chain's last transform did not end";
        if (toldAfterStart(transforms)) {
            // It gave up and said so (a copy that took nothing on a busy
            // machine): no claim, no silent loss.
            ++told;
            continue;
        }
        ASSERT_GE(server_.requestCount(), 2u);
        // The warm-up request comes first.
        const std::string last = answers.at(server_.requestCount() - 2);
        // An editor may end its saved file with a line break.
        const auto document = [&] {
            std::string text = target.contents();
            if (!text.empty() && text.back() == '\n') {
                text.pop_back();
            }
            return text;
        };
        std::string after;
        waitUntil([&] { return (after = document()) == last; });
        exact += after == last ? 1 : 0;
        EXPECT_EQ(after, last) << "the document is not the last answer alone";
    }
    std::cout << "[supersede] target=" << GetParam() << " chains=" << chains << " exact=" << exact
              << " told=" << told << std::endl;
    EXPECT_GT(exact, chains / 2) << "most chains end exact";
}

INSTANTIATE_TEST_SUITE_P(Targets, SupersedeWhileStreaming, ::testing::Values("mousepad", "gedit"),
                         [](const auto& info) { return safeName(info.param); });

// The tray menu holds the keyboard while it is open: the pastes wait, and
// the answer completes exactly once it is closed.
class TrayMenuMidStream : public TargetTest {
protected:
    void SetUp() override {
        skipUnlessAvailable("mousepad");
        if (!IsSkipped()) {
            TargetTest::SetUp();
        }
    }
};

TEST_F(TrayMenuMidStream, TheAnswerCompletesExactlyAfterTheMenuCloses) {
    Target& target = startOn("mousepad");
    ASSERT_NE(target.window(), XCB_NONE);
    const xcb_window_t icon = embeddedTrayIcon();
    ASSERT_NE(icon, XCB_NONE) << "no tray icon";
    const std::string before = target.contents();
    const std::vector<std::string> pieces = numberedPieces("трей");
    streamIntoSentence(target, before, pieces, 150ms);
    if (HasFatalFailure()) {
        return;
    }

    ASSERT_TRUE(
        desktop().xdotool({"mousemove", "--window", std::to_string(icon), "8", "8", "click", "1"}));
    ASSERT_TRUE(waitUntil([this] { return shownPopup() != XCB_NONE; })) << "no tray menu";
    ASSERT_TRUE(app_->waitForLogStart("Сеть: ответ завершён", 1, 30s));
    ASSERT_TRUE(desktop().xdotool({"key", "Escape"}));
    ASSERT_TRUE(waitUntil([this] { return shownPopup() == XCB_NONE; })) << "the menu stays";

    ASSERT_TRUE(waitForTransformEnd(1));
    const std::string expected = target.withAnswer(before, joined(pieces));
    EXPECT_EQ(target.waitForContents(expected), expected);
    EXPECT_EQ(app_->countLog("Готово: ответ не вставлен, он оставлен в буфере обмена"), 0u);
}

// A terminal gets the answer in one paste at its end. xfce4-terminal, as it
// comes, asks before it pastes several lines: it asks once, and the answer
// arrives whole after the one confirmation.
class TerminalAsksOnce : public TargetTest {
protected:
    void SetUp() override {
        skipUnlessAvailable("xfce4-terminal");
        if (!IsSkipped()) {
            TargetTest::SetUp();
        }
    }
    // A window of the terminal's process other than its own, active: its question.
    xcb_window_t question(const Target& target) {
        const xcb_window_t active = x().activeWindow();
        return active != XCB_NONE && active != target.window() &&
                       x().pidOf(active) == static_cast<std::uint32_t>(target.pid())
                   ? active
                   : XCB_NONE;
    }
};

TEST_F(TerminalAsksOnce, MultiLineAnswerArrivesWholeAfterOneConfirmation) {
    Target& target = startOn("xfce4-terminal");
    ASSERT_NE(target.window(), XCB_NONE);
    const std::string before = target.contents();
    selectSentence(target, before);
    if (HasFatalFailure()) {
        return;
    }
    const std::vector<std::string> pieces = {"первая ", "строка\n", "вторая ", "строка\n",
                                             "третья"};
    server_.enqueue(ScriptedResponse::openAIStream(pieces, true, 100ms));
    ASSERT_TRUE(desktop().pressHotkey("ctrl+alt+super+1"));
    ASSERT_TRUE(waitUntil([&] { return question(target) != XCB_NONE; }, 30s))
        << "the terminal did not ask";
    EXPECT_EQ(app_->countLog("Эмуляция вставки"), 1u) << "one paste, one question";
    EXPECT_TRUE(target.isUntouchedOrPrefix(before, target.contents(), joined(pieces)));
    ASSERT_TRUE(desktop().xdotool({"key", "Return"}));  // "Paste", the default answer
    ASSERT_TRUE(waitUntil([&] { return question(target) == XCB_NONE; })) << "the question stays";

    ASSERT_TRUE(waitForTransformEnd(1));
    const std::string expected = target.withAnswer(before, joined(pieces));
    EXPECT_EQ(target.waitForContents(expected), expected);
    EXPECT_EQ(app_->countLog("Эмуляция вставки"), 1u);
    EXPECT_TRUE(app_->waitForLogStart("Готово: ответ вставлен", 1, 1s));
    EXPECT_TRUE(target.stillRunning());
}
