#include "e2e/fixture.h"

#include "core/keyring.h"
#include "support/test_session.h"

#include <algorithm>
#include <iostream>

using namespace std::chrono_literals;

Desktop* gDesktop = nullptr;

namespace {

const std::string kTag = "[Snipwell] ";
const std::string kTestApiKey = "sk-e2e-test-key";

}  // namespace

// --- App

App::App(const std::map<std::string, std::string>& environment)
    : process_({appBinary()}, environment, ChildProcess::Output::Capture) {}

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
    std::filesystem::create_directories(root / "runtime");
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
    environment_ = appHomeEnvironment(root, server_.baseURL());
    environment_["DISPLAY"] = desktop().display();
    environment_["XDG_RUNTIME_DIR"] = (root / "runtime").string();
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
        std::string name = std::string("failed-") + test->test_suite_name() + "." + test->name();
        std::replace(name.begin(), name.end(), '/', '-');
        desktop().screenshot(name);
    }
    if (HasFailure() && app_) {
        std::cerr << "--- quilloai output\n";
        for (const std::string& line : app_->process().lines()) {
            std::cerr << line << "\n";
        }
    }
    for (const std::unique_ptr<Target>& target : targets_) {
        if (HasFailure()) {
            std::cerr << "--- " << target->name() << " output"
                      << (target->process().running() ? "" : " (ended)") << "\n";
            for (const std::string& line : target->output()) {
                std::cerr << line << "\n";
            }
        }
    }
    targets_.clear();
    editor_ = nullptr;
    app_.reset();
    Keyring(QUILLOAI_APP_ID).remove("settings.apiKey");
}

void EndToEndTest::writeSettings(bool streamingPaste) {
    writeAppSettings(root_->path(), streamingPaste);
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

Target& EndToEndTest::startTarget(const std::string& name, const std::string& text) {
    const TargetContext context{root_->path() / ("target-" + std::to_string(targets_.size() + 1)),
                                environment_};
    std::unique_ptr<Target> target = ::startTarget(name, text, context);
    if (!target) {
        throw std::invalid_argument("no target named " + name);
    }
    targets_.push_back(std::move(target));
    Target& started = *targets_.back();
    if (editor_ == nullptr) {
        editor_ = &started;
    }
    EXPECT_NE(started.window(), XCB_NONE) << name << " did not show its window";
    EXPECT_TRUE(started.waitForFocus()) << name << " did not get the focus";
    return started;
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
