#include "e2e/fixture.h"

#include "core/keyring.h"
#include "support/test_session.h"

#include <sys/stat.h>

#include <algorithm>
#include <iostream>

using namespace std::chrono_literals;

Desktop* gDesktop = nullptr;

namespace {

const std::string kTag = "[Snipwell] ";
const std::string kTestApiKey = "sk-e2e-test-key";

// What tells a saved file from the one before: a save rewrites it in place.
struct FileStamp {
    long long modifiedNs = -1;
    long long changedNs = -1;
    long long size = -1;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        return {};
    }
    return {info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec,
            info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec,
            static_cast<long long>(info.st_size)};
}

}  // namespace

// --- App

App::App(const std::map<std::string, std::string>& environment)
    : process_({QUILLOAI_BINARY}, environment, ChildProcess::Output::Capture) {}

std::vector<std::string> App::log() const {
    std::vector<std::string> lines;
    for (const std::string& line : process_.lines()) {
        if (line.rfind(kTag, 0) == 0) {
            lines.push_back(line.substr(kTag.size()));
        }
    }
    return lines;
}

bool App::waitForLog(const std::string& line, std::size_t count,
                     std::chrono::milliseconds bound) const {
    return process_.waitForLine(kTag + line, count, bound);
}

bool App::waitForLogStart(const std::string& prefix, std::size_t count,
                          std::chrono::milliseconds bound) const {
    const std::string tagged = kTag + prefix;
    return process_.waitForLines(
        [&tagged](const std::string& line) { return line.rfind(tagged, 0) == 0; }, count, bound);
}

std::size_t App::countLog(const std::string& line) const {
    const std::vector<std::string> lines = log();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// --- Editor

Editor::Editor(const std::filesystem::path& file, const std::string& text,
               const std::map<std::string, std::string>& environment)
    : file_(file) {
    writeFile(file_, text);
    // Its own instance (no D-Bus name), settings in memory: nothing of one
    // test's editor leaks into the next.
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"mousepad", "--disable-server", file_.string()}, environment,
        ChildProcess::Output::Capture);
    XClient& x = gDesktop->x();
    const auto pid = static_cast<std::uint32_t>(process_->pid());
    pollUntil(
        [&] {
            for (const xcb_window_t window : x.windowsOfClass("Mousepad")) {
                if (x.pidOf(window) == pid && x.isViewable(window)) {
                    window_ = window;
                    return true;
                }
            }
            return false;
        },
        20s);
}

bool Editor::waitForFocus() {
    XClient& x = gDesktop->x();
    return window_ != XCB_NONE && pollUntil([&] {
               return x.activeWindow() == window_ && x.isInside(x.inputFocus(), window_);
           });
}

void Editor::selectLine(int number) {
    std::vector<std::string> keys{"key", "--delay", "20", "ctrl+Home"};
    for (int i = 1; i < number; ++i) {
        keys.push_back("Down");
    }
    keys.push_back("Home");
    keys.push_back("shift+End");
    gDesktop->xdotool(keys);
}

std::string Editor::contents() {
    XClient& x = gDesktop->x();
    // The title starts with "*" while there are unsaved changes.
    if (x.titleOf(window_).rfind('*', 0) == 0) {
        const FileStamp before = stampOf(file_);
        gDesktop->xdotool({"key", "ctrl+s"});
        pollUntil([&] { return x.titleOf(window_).rfind('*', 0) != 0; });
        pollUntil([&] { return !(stampOf(file_) == before); }, 2s);
    }
    return readFile(file_);
}

std::string Editor::waitForContents(const std::string& expected, std::chrono::milliseconds bound) {
    std::string last;
    pollUntil(
        [&] {
            last = contents();
            return last == expected;
        },
        bound);
    return last;
}

// --- the test fixture

xcb_window_t EndToEndTest::embeddedTrayIcon() {
    for (const xcb_window_t icon : x().windowsOfClass("QuilloAI")) {
        if (!x().isViewable(icon)) {
            continue;
        }
        for (xcb_window_t up = x().parent(icon); up != XCB_NONE && up != x().root();
             up = x().parent(up)) {
            if (x().wmClassOf(up) == "trayer") {
                return icon;
            }
        }
    }
    return XCB_NONE;
}

xcb_window_t EndToEndTest::shownPopup(xcb_window_t except) {
    for (const xcb_window_t window : x().windowsOfClass("QuilloAI")) {
        if (window != except && x().parent(window) == x().root() && x().isViewable(window) &&
            x().isOverrideRedirect(window)) {
            return window;
        }
    }
    return XCB_NONE;
}

void EndToEndTest::SetUp() {
    // The application's own keyring item is stored below: only in a keyring of the tests' own.
    QUILLO_REQUIRE_TEST_SESSION();
    root_ = std::make_unique<TempDir>();
    const std::filesystem::path& root = root_->path();
    for (const char* folder : {"home", "runtime", "config", "data", "cache"}) {
        std::filesystem::create_directories(root / folder);
    }
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
    environment_ = {
        {"DISPLAY", desktop().display()},
        {"HOME", (root / "home").string()},
        {"XDG_RUNTIME_DIR", (root / "runtime").string()},
        {"XDG_CONFIG_HOME", (root / "config").string()},
        {"XDG_DATA_HOME", (root / "data").string()},
        {"XDG_CACHE_HOME", (root / "cache").string()},
        {"OPENAI_BASE_URL", server_.baseURL() + "/v1"},
        {"GSETTINGS_BACKEND", "memory"},
        {"NO_AT_BRIDGE", "1"},
    };
    const Keyring keyring(QUILLOAI_APP_ID);
    const Keyring::Result stored = keyring.store("settings.apiKey", "QuilloAI e2e", kTestApiKey);
    ASSERT_TRUE(stored.ok) << stored.error;
}

void EndToEndTest::TearDown() {
    if (HasFailure()) {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        ChildProcess tree({"xwininfo", "-root", "-tree"}, {}, ChildProcess::Output::Capture);
        tree.waitForExit(10s);
        std::cerr << "--- windows\n";
        for (const std::string& line : tree.lines()) {
            std::cerr << line << "\n";
        }
        desktop().screenshot(std::string("failed-") + test->test_suite_name() + "." + test->name());
    }
    if (HasFailure() && app_) {
        std::cerr << "--- quilloai output\n";
        for (const std::string& line : app_->process().lines()) {
            std::cerr << line << "\n";
        }
    }
    if (HasFailure() && editor_) {
        std::cerr << "--- mousepad output" << (editor_->process().running() ? "" : " (ended)")
                  << "\n";
        for (const std::string& line : editor_->process().lines()) {
            std::cerr << line << "\n";
        }
    }
    editor_.reset();
    app_.reset();
    Keyring(QUILLOAI_APP_ID).remove("settings.apiKey");
}

void EndToEndTest::writeSettings(bool streamingPaste) {
    writeFile(root_->path() / "config" / "quilloai" / "defaults.json",
              std::string("{\"settings.quilloEnabled\": false, \"settings.model\": \"gpt-test\", "
                          "\"settings.priority\": false, \"settings.streamingPaste\": ") +
                  (streamingPaste ? "true" : "false") + "}\n");
}

App& EndToEndTest::startApp() {
    app_ = std::make_unique<App>(environment_);
    EXPECT_TRUE(app_->waitForLogStart("Регистрация горячей клавиши действия 9 статус: "))
        << "the launch did not finish";
    // The warm-up request goes out after the launch: answers scripted later
    // go to the transforms.
    EXPECT_TRUE(server_.waitForRequests(1)) << "no warm-up request";
    return *app_;
}

Editor& EndToEndTest::startEditor(const std::string& text) {
    editor_ = std::make_unique<Editor>(root_->path() / "document.txt", text, environment_);
    EXPECT_NE(editor_->window(), XCB_NONE) << "mousepad did not show its window";
    EXPECT_TRUE(editor_->waitForFocus()) << "mousepad did not get the focus";
    return *editor_;
}

std::string EndToEndTest::documentWith(const std::string& line) {
    return kFirstLine + "\n" + line + "\n" + kLastLine + "\n";
}

void EndToEndTest::startWithDocument(bool streamingPaste) {
    writeSettings(streamingPaste);
    startApp();
    startEditor(documentWith(kSentence));
}

void EndToEndTest::transformSentence(const std::string& combo, std::size_t run) {
    ASSERT_TRUE(editor_->waitForFocus());
    editor_->selectLine(2);
    ASSERT_TRUE(desktop().pressHotkey(combo));
    ASSERT_TRUE(app_->waitForLogStart("Готово: ответ вставлен ", run)) << "transform " << run;
}
