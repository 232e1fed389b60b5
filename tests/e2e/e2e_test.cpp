// The real quilloai on a real X desktop: a tray, a window manager, mousepad
// as the application the user works in and xdotool as the user's hands.
// compat_test.cpp runs the transforms against every kind of target.
#include "e2e/fixture.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <filesystem>

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Opens the action menu at the pointer instead of running one action directly.
const std::string kMenuHotkey = "ctrl+alt+super+space";

// A non-streamed chat-completion reply with a single choice whose content is `text`; used where
// the whole answer should be pasted at once.
ScriptedResponse wholeAnswer(const std::string& text) {
    const nlohmann::json body = {{"id", "chatcmpl-e2e"},
                                 {"object", "chat.completion"},
                                 {"choices",
                                  {{{"index", 0},
                                    {"message", {{"role", "assistant"}, {"content", text}}},
                                    {"finish_reason", "stop"}}}}};
    return ScriptedResponse::body(200, body.dump());
}

}  // namespace

// Checks the opening lines of the launch log exactly, that the tray embeds the icon, and that core
// dumps are off for the app process.
TEST_F(EndToEndTest, LaunchLogsInOrderAndTheTrayEmbedsTheIcon) {
    // true turns streaming paste on in the settings file written before launch.
    writeSettings(true);
    App& app = startApp();

    // canonical resolves symlinks, to match the absolute bundle folder and executable paths the
    // app logs.
    const std::filesystem::path binary = std::filesystem::canonical(appBinary());
    std::vector<std::string> expected = {
        "Главный модуль: запуск",
        "Приложение запущено",
        "Путь бандла: " + binary.parent_path().string(),
        "Исполняемый файл: " + binary.string(),
        "Firebase: отсутствует clientID",
        "GoogleOAuth: keychain переключён на Data Protection Keychain",
        "Доступность (универсальный доступ) разрешена: true",
        "Предпроверка мониторинга ввода: true",
        "Настройка иконки в статусбаре",
        "Настройка меню действий",
        "Настройка горячей клавиши",
        "Статус регистрации горячей клавиши: 0",
    };
    // One registration line for each action hotkey from 1 to 9, each with status 0, after the line
    // of the menu hotkey.
    for (int i = 1; i <= 9; ++i) {
        expected.push_back("Регистрация горячей клавиши действия " + std::to_string(i) +
                           " статус: 0");
    }
    const std::vector<std::string> log = app.log();
    // Only the first expected.size() lines are compared, so lines logged later cannot fail the
    // test.
    ASSERT_GE(log.size(), expected.size());
    EXPECT_THAT(std::vector<std::string>(log.begin(), log.begin() + expected.size()),
                ElementsAreArray(expected));

    // Polls with waitUntil's default bound until an embedded icon window is found.
    ASSERT_TRUE(waitUntil([this] { return embeddedTrayIcon() != XCB_NONE; }))
        << "the tray never embedded the icon";
    const std::optional<XClient::Geometry> icon = x().geometry(embeddedTrayIcon());
    ASSERT_TRUE(icon);
    // Width and height above 1 rule out a 1x1 window.
    EXPECT_GT(icon->width, 1);
    EXPECT_GT(icon->height, 1);

    // The key is in its memory: the process leaves no core file.
    std::ifstream limits("/proc/" + std::to_string(app.process().pid()) + "/limits");
    std::string line;
    bool coreLimitSeen = false;
    while (std::getline(limits, line)) {
        // rfind at position 0 is a starts-with test.
        if (line.rfind("Max core file size", 0) == 0) {
            coreLimitSeen = true;
            // The soft and the hard limit must both read 0 bytes; the regex allows the column
            // padding of the limits file.
            EXPECT_THAT(line, ::testing::MatchesRegex("Max core file size +0 +0 +bytes *"));
        }
    }
    // Without this, a limits file lacking the row would pass silently.
    EXPECT_TRUE(coreLimitSeen);
}

// A desktop key binding that runs "quilloai --run 1" or "quilloai --menu":
// the second start hands the trigger to the running instance and leaves.
TEST_F(EndToEndTest, CommandLineTriggersReachTheRunningInstance) {
    // false: the answer is pasted whole, not streamed.
    startWithDocument(false);
    server_.enqueue(ScriptedResponse::body(
        200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Ran."}}]})"));
    ASSERT_TRUE(editor_->waitForFocus());
    editor_->selectLine(2);
    // A second instance with the same environment; it exits 0 after handing the trigger to the
    // running one.
    ChildProcess run({appBinary(), "--run", "1"}, environment_, ChildProcess::Output::Capture);
    EXPECT_EQ(run.waitForExit(15s), 0);
    ASSERT_TRUE(app_->waitForLog("Команда: --run 1"));
    // The pasted answer shows that the handed-over run acted on the selection.
    EXPECT_EQ(editor_->waitForContents(documentWith("Ran.")), documentWith("Ran."));

    ChildProcess menu({appBinary(), "--menu"}, environment_, ChildProcess::Output::Capture);
    EXPECT_EQ(menu.waitForExit(15s), 0);
    ASSERT_TRUE(app_->waitForLog("Команда: --menu"));
    EXPECT_TRUE(waitUntil([this] { return shownPopup() != XCB_NONE; })) << "no action menu";
    // Escape closes the menu so it is not left open for the next test.
    desktop().xdotool({"key", "Escape"});
}

// Started where no desktop can be reached, it says so and leaves with status 1.
TEST_F(EndToEndTest, WithoutADesktopItSaysSoAndExits) {
    // Two displays with no reachable desktop, an empty one and a numbered one; WAYLAND_DISPLAY is
    // emptied too, so the app has no other desktop to turn to.
    for (const char* display : {"", ":4093"}) {
        SCOPED_TRACE(std::string("DISPLAY=") + display);
        std::map<std::string, std::string> environment = environment_;
        environment["DISPLAY"] = display;
        environment["WAYLAND_DISPLAY"] = "";
        ChildProcess app({appBinary()}, environment, ChildProcess::Output::Capture);
        // Status 1 is the no-desktop exit; the message is matched with its tag because it is the
        // raw process output.
        EXPECT_EQ(app.waitForExit(15s), 1);
        EXPECT_THAT(app.lines(),
                    Contains(StartsWith("[Snipwell] Нет доступа к рабочему столу X11: ")));
    }
}

TEST_F(EndToEndTest, SecondStartLeavesAndTheTrayMenuQuits) {
    writeSettings(true);
    App& app = startApp();

    ChildProcess second({appBinary()}, environment_, ChildProcess::Output::Capture);
    EXPECT_EQ(second.waitForExit(15s), 0);
    // The second instance prints only its start line and the already-running line, and must exit
    // 0.
    EXPECT_THAT(second.lines(),
                ElementsAreArray({"[Snipwell] Главный модуль: запуск",
                                  "[Snipwell] Другой экземпляр уже запущен, выходим"}));
    ASSERT_TRUE(app.process().running());

    openTrayMenu();
    // A fatal assertion inside openTrayMenu only returns from that helper, so the test stops here.
    ASSERT_FALSE(HasFatalFailure());
    desktop().screenshot("tray-menu");

    // The last entry, "Завершить", is the first one upwards.
    ASSERT_TRUE(desktop().xdotool({"key", "--delay", "50", "Up", "Return"}));
    // Quitting from the tray is a normal exit with status 0, and the last two log lines are the
    // quit choice and the shutdown.
    EXPECT_EQ(app.process().waitForExit(15s), 0);
    const std::vector<std::string> log = app.log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_THAT(std::vector<std::string>(log.end() - 2, log.end()),
                ElementsAreArray({"Выбран выход", "Приложение завершает работу"}));
}

TEST_F(EndToEndTest, StreamedAnswerReplacesTheSelectionPieceByPiece) {
    startWithDocument(true);
    // The pieces mix ASCII, an em dash, Cyrillic, an emoji and an emoji with a skin-tone modifier,
    // so multibyte UTF-8 crosses the piece boundaries.
    const std::vector<std::string> pieces = {"This ",   "sentence ", "has ",     "no ",
                                             "error",   " — ",       "всё ",     "в ",
                                             "порядке", " 🌍",        "👍🏽", "!"};
    server_.enqueue(ScriptedResponse::openAIStream(pieces, true, 120ms));

    transformSentence("ctrl+alt+super+1", 1);
    EXPECT_EQ(editor_->waitForContents(documentWith(joined(pieces))), documentWith(joined(pieces)));

    const std::vector<RecordedRequest> requests = server_.requests();
    // Two requests: the warm-up made at start plus this transform, which carries the selected
    // sentence.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(selectedTextOf(requests[1]), kSentence);
    EXPECT_THAT(app_->log(), ::testing::Contains("Старт: выбран пункт меню «Grammar» (t=0мс)"));
    // Pasted while it streamed, not at the end in one piece.
    EXPECT_GT(app_->countLog("Эмуляция вставки"), 1u);
}

// A server's answer is text: ESC, BEL, NUL, CR LF and a C1 control never
// reach the document, and the log carries no raw control byte either.
TEST_F(EndToEndTest, ControlCharactersOfAnAnswerReachNeitherTheDocumentNorTheLog) {
    startWithDocument(true);
    // The explicit lengths keep every byte; without one, the NUL piece would end at its NUL.
    const std::vector<std::string> pieces = {std::string("ANSWER\x1b[201~", 12), "\x07ok",
                                             std::string("\0 with NUL", 10), " and\r",
                                             "\n C1:\xc2\x9b end"};
    server_.enqueue(ScriptedResponse::openAIStream(pieces, true, 60ms));
    transformSentence("ctrl+alt+super+1", 1);
    // ESC, BEL, NUL, CR and the C1 pair are removed and LF is kept: "ANSWER\x1b[201~" becomes
    // "ANSWER[201~".
    const std::string expected = documentWith("ANSWER[201~ok with NUL and\n C1: end");
    // The editor shows the line break as a new line: the document has four.
    EXPECT_EQ(editor_->waitForContents(expected), expected);
    for (const std::string& line : app_->process().lines()) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            const auto byte = static_cast<unsigned char>(line[i]);
            // A C1 control in UTF-8 is 0xC2 followed by a byte from 0x80 to 0x9F, so it is checked
            // as a byte pair.
            const bool c1 = byte == 0xC2 && i + 1 < line.size() &&
                            static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
                            static_cast<unsigned char>(line[i + 1]) <= 0x9F;
            // Any byte below 0x20, tab included, DEL or a C1 pair fails the test.
            ASSERT_FALSE(byte < 0x20 || byte == 0x7F || c1)
                << "a raw control byte " << int(byte) << " in the log line \"" << line << "\"";
        }
    }
}

TEST_F(EndToEndTest, ActionMenuAtThePointerPastesTheWholeAnswer) {
    startWithDocument(false);
    // Entries are chosen by position: entry i takes i+1 Down presses, then Return.
    const std::vector<std::string> titles = {"Grammar", "English", "Russian", "Polite"};
    std::string selected = kSentence;
    for (std::size_t entry = 0; entry < titles.size(); ++entry) {
        SCOPED_TRACE(titles[entry]);
        const std::string answer =
            "Ответ «" + titles[entry] + "» ✅ number " + std::to_string(entry);
        server_.enqueue(wholeAnswer(answer));
        ASSERT_TRUE(editor_->waitForFocus());
        editor_->selectLine(2);
        // The pointer moves 40 pixels right per entry, so the menu placement is checked at four
        // spots.
        const int pointerX = 420 + static_cast<int>(entry) * 40;
        const int pointerY = 560;
        ASSERT_TRUE(
            desktop().xdotool({"mousemove", std::to_string(pointerX), std::to_string(pointerY)}));
        ASSERT_TRUE(desktop().pressHotkey(kMenuHotkey));

        xcb_window_t menu = XCB_NONE;
        ASSERT_TRUE(waitUntil([&] { return (menu = shownPopup()) != XCB_NONE; }))
            << "no action menu";
        const std::optional<XClient::Geometry> place = x().geometry(menu);
        ASSERT_TRUE(place);
        // The top-left corner of the menu must be within 2 pixels of the pointer.
        EXPECT_NEAR(place->x, pointerX, 2);
        EXPECT_NEAR(place->y, pointerY, 2);
        if (entry == 0) {
            desktop().screenshot("action-menu");
        }

        std::vector<std::string> keys{"key", "--delay", "50"};
        for (std::size_t down = 0; down <= entry; ++down) {
            keys.push_back("Down");
        }
        keys.push_back("Return");
        ASSERT_TRUE(desktop().xdotool(keys));
        // Waits for the (entry+1)-th whole-paste line, since each earlier entry logged one
        // already.
        ASSERT_TRUE(app_->waitForLogStart("Готово: ответ вставлен целиком", entry + 1));

        EXPECT_EQ(editor_->waitForContents(documentWith(answer)), documentWith(answer));
        EXPECT_EQ(app_->countLog("Старт: выбран пункт меню «" + titles[entry] + "» (t=0мс)"), 1u);
        // The text copied when the menu opened, no second copy.
        EXPECT_EQ(app_->countLog("Эмуляция копирования"), entry + 1);
        EXPECT_EQ(selectedTextOf(server_.requests().back()), selected);
        selected = answer;
    }
    // One paste per entry, four in all for four entries: nothing streamed in pieces or doubled.
    EXPECT_EQ(app_->countLog("Эмуляция вставки"), titles.size());
}

// A 500 reply in the usual JSON error shape; its message is expected to be pasted after a fixed
// prefix.
const std::string kErrorBody = R"({"error":{"message":"Сервер перегружен","type":"server_error"}})";

struct ErrorCase {
    const char* name;
    bool streaming;
    // The server's own message from its JSON error, streamed or not.
    std::string pasted;
};

// Prints only the case name, so the parameter in gtest's output stays short.
void PrintTo(const ErrorCase& error, std::ostream* out) {
    *out << error.name;
}

class ProviderErrorTest : public EndToEndTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ProviderErrorTest, PastesTheServerErrorIntoTheEditor) {
    startWithDocument(GetParam().streaming);
    server_.enqueue(ScriptedResponse::body(500, kErrorBody));

    ASSERT_TRUE(editor_->waitForFocus());
    editor_->selectLine(2);
    ASSERT_TRUE(desktop().pressHotkey("ctrl+alt+super+4"));
    // The network-error log line marks the failed request before the document is checked.
    ASSERT_TRUE(app_->waitForLogStart("Ошибка сети: "));

    const std::string expected = documentWith(GetParam().pasted);
    EXPECT_EQ(editor_->waitForContents(expected), expected);
}

// Each test name ends in its case name, Whole or Streamed.
INSTANTIATE_TEST_SUITE_P(
    Streaming, ProviderErrorTest,
    ::testing::Values(ErrorCase{"Whole", false, "Ошибка сервера: Сервер перегружен"},
                      ErrorCase{"Streamed", true, "Ошибка сервера: Сервер перегружен"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EndToEndTest, SpinnerTakesNoFocusAndLetsClicksThrough) {
    startWithDocument(true);
    // A stalled empty stream keeps the request open, so the spinner stays up for the whole test.
    ScriptedResponse stalled = ScriptedResponse::stream({});
    stalled.stall = true;
    server_.enqueue(stalled);

    ASSERT_TRUE(editor_->waitForFocus());
    editor_->selectLine(2);
    // Below the text, inside the editor's text area.
    const std::optional<XClient::Geometry> window = x().geometry(editor_->window());
    ASSERT_TRUE(window);
    // Centred across the width and 80 pixels above the bottom of the window: inside the text area,
    // below the document's lines.
    const int pointerX = window->x + window->width / 2;
    const int pointerY = window->y + window->height - 80;
    ASSERT_TRUE(
        desktop().xdotool({"mousemove", std::to_string(pointerX), std::to_string(pointerY)}));
    ASSERT_TRUE(desktop().pressHotkey("ctrl+alt+super+1"));
    ASSERT_TRUE(app_->waitForLogStart("Сеть: отправка запроса"));

    xcb_window_t spinner = XCB_NONE;
    ASSERT_TRUE(waitUntil([&] { return (spinner = shownPopup()) != XCB_NONE; })) << "no spinner";
    const std::optional<XClient::Geometry> place = x().geometry(spinner);
    ASSERT_TRUE(place);
    // The spinner appears over the pointer, so the click that follows lands on it.
    EXPECT_TRUE(place->contains(pointerX, pointerY));
    desktop().screenshot("spinner");

    // Showing the spinner must not take activation or keyboard focus from the editor.
    EXPECT_EQ(x().activeWindow(), editor_->window());
    EXPECT_TRUE(x().isInside(x().inputFocus(), editor_->window()));

    // A click at the spinner moves the editor's caret below the text; typing
    // then adds to the end instead of replacing the selected sentence.
    ASSERT_TRUE(desktop().xdotool({"click", "1"}));
    ASSERT_TRUE(desktop().xdotool({"type", "Z"}));
    const std::string expected = documentWith(kSentence) + "Z";
    EXPECT_EQ(editor_->waitForContents(expected), expected);
    EXPECT_TRUE(x().isViewable(spinner)) << "the request still runs";
    EXPECT_EQ(x().activeWindow(), editor_->window());
}

TEST_F(EndToEndTest, HotkeyTakenByAnotherClientIsLoggedAndTheRestWork) {
    // Another X client grabs ctrl+alt+super+3 before the app starts, so the app's own grab of that
    // key fails.
    XClient other(desktop().display());
    ASSERT_EQ(other.grabCtrlAltSuper('3'), 0);
    startWithDocument(false);

    const std::vector<std::string> log = app_->log();
    for (int i = 1; i <= 9; ++i) {
        const std::string prefix =
            "Регистрация горячей клавиши действия " + std::to_string(i) + " статус: ";
        const auto line = std::find_if(
            log.begin(), log.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
        ASSERT_NE(line, log.end()) << prefix;
        const std::string status = line->substr(prefix.size());
        // Only action 3 has a nonzero status; stoi also shows that the status is a number.
        if (i == 3) {
            EXPECT_NE(status, "0");
            EXPECT_NE(std::stoi(status), 0);
        } else {
            EXPECT_EQ(status, "0");
        }
    }

    // Hotkey 3 reaches the client that holds it; hotkey 1 still works.
    server_.enqueue(wholeAnswer("Fixed."));
    ASSERT_TRUE(editor_->waitForFocus());
    editor_->selectLine(2);
    // Hotkey 3 reaches the other client, so the app logs no action 3, and the one scripted answer
    // is used by hotkey 1.
    ASSERT_TRUE(desktop().pressHotkey("ctrl+alt+super+3"));
    ASSERT_TRUE(desktop().pressHotkey("ctrl+alt+super+1"));
    ASSERT_TRUE(app_->waitForLogStart("Готово: ответ вставлен целиком"));
    EXPECT_EQ(app_->countLog("Действие: 3"), 0u);
    EXPECT_EQ(app_->countLog("Действие: 1"), 1u);
    EXPECT_EQ(editor_->waitForContents(documentWith("Fixed.")), documentWith("Fixed."));
}
