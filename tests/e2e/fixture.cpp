/*
 * Runs the X11 end-to-end fixture. It finds the application's tray icon and popups by walking X
 * window trees, and gives each test the desktop's display and a runtime folder of its own. Startup
 * goes in order: settings, then the application (waiting for its launch log and warm-up request),
 * then targets, the first of which becomes editor_. A failed test dumps the window tree and a
 * screenshot.
 */
#include "e2e/fixture.h"

#include <algorithm>
#include <iostream>

using namespace std::chrono_literals;

// desktop(), x() and desktopEnvironment dereference this without a check, so it must be set before
// any test runs.
Desktop* gDesktop = nullptr;

// --- the test fixture

xcb_window_t EndToEndTest::embeddedTrayIcon() {
    for (const xcb_window_t icon : x().windowsOfClass("QuilloAI")) {
        if (!x().isViewable(icon)) {
            continue;
        }
        // Climbs the parents up to the root; the icon counts as embedded only once some ancestor
        // has the WM class "trayer". Icons that are not viewable are skipped.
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
        // A popup is a viewable top-level window (its parent is the root) with override-redirect
        // set, so it is placed without the window manager, as menus are.
        if (window != except && x().parent(window) == x().root() && x().isViewable(window) &&
            x().isOverrideRedirect(window)) {
            return window;
        }
    }
    return XCB_NONE;
}

std::map<std::string, std::string> EndToEndTest::desktopEnvironment(
    const std::filesystem::path& root) const {
    std::filesystem::create_directories(root / "runtime");
    // Owner-only access, the mode an XDG runtime directory is expected to have.
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
    return {{"DISPLAY", gDesktop->display()}, {"XDG_RUNTIME_DIR", (root / "runtime").string()}};
}

void EndToEndTest::reportDesktop() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    ChildProcess tree({"xwininfo", "-root", "-tree"}, {}, ChildProcess::Output::Capture);
    tree.waitForExit(10s);
    std::cerr << "--- windows\n";
    for (const std::string& line : tree.lines()) {
        std::cerr << line << "\n";
    }
    std::string name = std::string("failed-") + test->test_suite_name() + "." + test->name();
    // Parameterized test names hold '/': "failed-Kwin/RunCommand.whole/0" becomes
    // "failed-Kwin-RunCommand.whole-0", a name without path separators.
    std::replace(name.begin(), name.end(), '/', '-');
    desktop().screenshot(name);
}

void EndToEndTest::openTrayMenu() {
    ASSERT_TRUE(waitUntil([this] { return embeddedTrayIcon() != XCB_NONE; }));
    const std::optional<XClient::Geometry> icon = x().geometry(embeddedTrayIcon());
    ASSERT_TRUE(icon);
    // Clicks the icon's centre: x 100 and width 24 give 112.
    ASSERT_TRUE(desktop().xdotool({"mousemove", std::to_string(icon->x + icon->width / 2),
                                   std::to_string(icon->y + icon->height / 2), "click", "1"}));
    ASSERT_TRUE(waitUntil([this] { return shownPopup() != XCB_NONE; })) << "no tray menu";
}

App& EndToEndTest::startApp() {
    launchApp();
    EXPECT_TRUE(app_->waitForLogStart("Регистрация горячей клавиши действия 9 статус: "))
        << "the launch did not finish";
    // The warm-up request goes out after the launch: answers scripted later
    // go to the transforms.
    EXPECT_TRUE(server_.waitForRequests(1)) << "no warm-up request";
    return *app_;
}

Target& EndToEndTest::startTarget(const std::string& name, const std::string& text) {
    const TargetContext context{nextTargetFolder(), environment_};
    std::unique_ptr<Target> target = ::startTarget(name, text, context);
    // A null result means no target has that name; it is turned into an exception rather than a
    // null reference.
    if (!target) {
        throw std::invalid_argument("no target named " + name);
    }
    Target& started = keepTarget(std::move(target));
    // Only the first target started becomes editor_; transformSentence works on it.
    if (editor_ == nullptr) {
        editor_ = &started;
    }
    // EXPECT rather than ASSERT, so the target is still returned when its window or focus is
    // missing.
    EXPECT_NE(started.window(), XCB_NONE) << name << " did not show its window";
    EXPECT_TRUE(started.waitForFocus()) << name << " did not get the focus";
    return started;
}

void EndToEndTest::startWithDocument(bool streamingPaste) {
    writeSettings(streamingPaste);
    startApp();
    startEditor(documentWith(kSentence));
}

void EndToEndTest::transformSentence(const std::string& combo, std::size_t run) {
    // editor_ is dereferenced here, so a target must have been started before this is called.
    ASSERT_TRUE(editor_->waitForFocus());
    editor_->selectLine(2);
    ASSERT_TRUE(desktop().pressHotkey(combo));
    // `run` is passed on with the line to wait for, so the second transform waits on the second
    // finished-transform line and not on the first.
    ASSERT_TRUE(app_->waitForLogStart("Готово: ответ вставлен ", run)) << "transform " << run;
}
