/*
 * Starts the real applications that the end-to-end tests paste into, and reads back the document
 * each one holds. There are three kinds of Target: editors, whose document file is saved with
 * Ctrl+S and read again; browsers, whose local page reports its text area; and terminals, where a
 * foreground program records what it reads. Every constructor launches through Target::start,
 * which waits for a viewable window of the right class owned by the new process. On any startup
 * failure the constructor leaves window_ as XCB_NONE, which callers check. startTarget maps a
 * table name to its kind, and isTargetChosen and isTargetInstalled decide whether a test skips
 * that name.
 */
#include "e2e/targets.h"

#include "e2e/desktop.h"
#include "e2e/document_lines.h"
#include "e2e/editor_file.h"
#include "e2e/fixture.h"
#include "e2e/page_server.h"
#include "e2e/stream_runs.h"
#include "e2e/terminal_program.h"
#include "support/chat_server.h"
#include "support/temp_dir.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace std::chrono_literals;

namespace {

// Selects line `number` (from 1) with the keyboard, its line break excluded.
void selectLineWithKeys(int number) {
    // Goes to the document start, moves down number-1 lines, then to the line start, and extends
    // to the line end, so the break is not selected. For number 2 the keys are ctrl+Home, Down,
    // Home, shift+End, 20 ms apart.
    std::vector<std::string> keys{"key", "--delay", "20", "ctrl+Home"};
    for (int i = 1; i < number; ++i) {
        keys.push_back("Down");
    }
    keys.push_back("Home");
    keys.push_back("shift+End");
    gDesktop->xdotool(keys);
}

// The environment every target gets on top of the test's: UTF-8 text.
std::map<std::string, std::string> targetEnvironment(const TargetContext& context) {
    // Starts from a copy of the test's environment, so these two values override whatever the test
    // set for them.
    std::map<std::string, std::string> environment = context.environment;
    environment["LANG"] = "C.UTF-8";
    environment["LC_ALL"] = "C.UTF-8";
    return environment;
}

// Looks for an executable file named `program` in each PATH folder and stops at the first match.
// An unset PATH falls back to "/usr/bin:/bin", and empty entries are skipped rather than meaning
// the current folder.
bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// --- editors: the document is a file, read back after a save (Ctrl+S)

struct EditorKind {
    std::vector<std::string> command;  // the file's path goes last
    std::string wmClass;
};

class EditorTarget final : public Target {
public:
    EditorTarget(const std::string& name, const EditorKind& kind, const std::string& text,
                 const TargetContext& context,
                 const std::map<std::string, std::string>& extraEnvironment)
        : Target(name, text), file_(context.folder / "document.txt") {
        // The file is written before launch because the editor opens it as its last argument.
        // Values in extraEnvironment override those of targetEnvironment.
        writeFile(file_, text);
        std::vector<std::string> command = kind.command;
        command.push_back(file_.string());
        std::map<std::string, std::string> environment = targetEnvironment(context);
        for (const auto& [variable, value] : extraEnvironment) {
            environment[variable] = value;
        }
        // The document is loaded once the title names it; an editor still
        // loading may take the focus back when it is done.
        if (start(command, environment, kind.wmClass) &&
            !waitUntil(
                [this] {
                    return gDesktop->x().titleOf(window_).find(file_.filename().string()) !=
                           std::string::npos;
                },
                20s)) {
            // Clearing the window marks the target as failed, as callers check window_. When start
            // itself fails, the title wait is skipped and window_ is left as start set it.
            window_ = XCB_NONE;
        }
    }

    void selectLine(int number) override { selectLineWithKeys(number); }

    std::string contents() override {
        XClient& x = gDesktop->x();
        // Hands readEditorFile the window title, a Ctrl+S press and waitUntil, so the saving and
        // the waiting for the save happen there.
        return readEditorFile(file_, {[&] { return x.titleOf(window_); },
                                      [] {
                                          return gDesktop->xdotool({"key", "ctrl+s"});
                                      },
                                      waitUntil<const std::function<bool()>&>});
    }

private:
    std::filesystem::path file_;
};

// --- browsers: a page with a <textarea>; it reports its value to the test

class BrowserTarget final : public Target {
public:
    enum class Kind { Chromium, Firefox };

    BrowserTarget(const std::string& name, Kind kind, const std::string& text,
                  const TargetContext& context)
        : Target(name, text), page_(text) {
        const std::filesystem::path profile = context.folder / "profile";
        std::filesystem::create_directories(profile);
        // Loopback only: every other address goes to a proxy that is not there.
        const std::string deadProxy = "127.0.0.1:" + std::to_string(unusedLoopbackPort());
        std::vector<std::string> command;
        std::string wmClass;
        if (kind == Kind::Chromium) {
            wmClass = "Chromium";
            command = {"chromium"};
            // Chromium will not start as root with its sandbox on, hence the flag only under euid
            // 0.
            if (::geteuid() == 0) {
                command.push_back("--no-sandbox");
            }
            for (const char* flag :
                 {"--no-first-run", "--no-default-browser-check", "--test-type",
                  "--password-store=basic", "--disable-gpu", "--ozone-platform=x11",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--disable-default-apps", "--disable-extensions",
                  "--disable-features=Translate,MediaRouter,OptimizationHints",
                  "--window-position=40,60", "--window-size=1100,700"}) {
                command.emplace_back(flag);
            }
            command.push_back("--user-data-dir=" + profile.string());
            command.push_back("--proxy-server=http://" + deadProxy);
            command.push_back("--new-window");
            command.push_back(page_.pageURL());
        } else {
            wmClass = "firefox-esr";
            const std::string host = deadProxy.substr(0, deadProxy.find(':'));
            const std::string port = deadProxy.substr(deadProxy.find(':') + 1);
            writeFile(profile / "user.js",
                      "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                      "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
                      "user_pref(\"startup.homepage_welcome_url\", \"\");\n"
                      "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
                      "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                      "user_pref(\"datareporting.healthreport.uploadEnabled\", false);\n"
                      "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
                      "user_pref(\"app.update.auto\", false);\n"
                      "user_pref(\"extensions.update.enabled\", false);\n"
                      "user_pref(\"browser.sessionstore.resume_from_crash\", false);\n"
                      "user_pref(\"network.captive-portal-service.enabled\", false);\n"
                      "user_pref(\"network.connectivity-service.enabled\", false);\n"
                      "user_pref(\"network.proxy.type\", 1);\n"
                      "user_pref(\"network.proxy.http\", \"" +
                          host +
                          "\");\n"
                          "user_pref(\"network.proxy.http_port\", " +
                          port +
                          ");\n"
                          "user_pref(\"network.proxy.ssl\", \"" +
                          host +
                          "\");\n"
                          "user_pref(\"network.proxy.ssl_port\", " +
                          port +
                          ");\n"
                          "user_pref(\"network.proxy.no_proxies_on\", \"127.0.0.1\");\n"
                          "user_pref(\"network.proxy.share_proxy_settings\", true);\n"
                          "user_pref(\"network.proxy.allow_hijacking_localhost\", false);\n"
                          "user_pref(\"network.dns.disablePrefetch\", true);\n"
                          "user_pref(\"network.prefetch-next\", false);\n"
                          "user_pref(\"browser.safebrowsing.malware.enabled\", false);\n"
                          "user_pref(\"browser.safebrowsing.phishing.enabled\", false);\n");
            // --no-remote and --new-instance keep this launch from handing the page to another
            // running Firefox. The profile carries the user.js written above.
            command = {
                "firefox-esr", "--no-remote", "--new-instance", "--profile", profile.string(),
                "--width",     "1100",        "--height",       "700",       page_.pageURL()};
        }
        std::map<std::string, std::string> environment = targetEnvironment(context);
        environment["MOZ_CRASHREPORTER_DISABLE"] = "1";
        // Browsers get 60 s to show a window, and then the page must report within 30 s. Either
        // failure clears the window.
        if (!start(command, environment, wmClass, 60s) || !page_.waitForPage(30s)) {
            window_ = XCB_NONE;
        }
    }

    // On a busy machine the page may still settle its text area as the
    // first keys arrive, and the keys then select another line: select
    // again until the line is the one selected.
    void selectLine(int number) override {
        // The lines come from the page's own report, read once before the attempts. If `number` is
        // past the last line, the first key press is accepted unchecked. After three failed 3 s
        // waits it returns silently, and the caller's own selection check reports the failure.
        const std::vector<std::string> lines = linesOf(contents());
        for (int attempt = 0; attempt < 3; ++attempt) {
            selectLineWithKeys(number);
            if (lines.size() < static_cast<std::size_t>(number) ||
                waitForSelection(lines[static_cast<std::size_t>(number - 1)], 3s)) {
                return;
            }
        }
    }

    // The window holds the focus, and inside it the page's text area.
    bool waitForFocus(std::chrono::milliseconds bound) override {
        // The deadline is taken first so that both waits share one bound: the text-area wait gets
        // only the time the window wait left.
        const auto deadline = std::chrono::steady_clock::now() + bound;
        return Target::waitForFocus(bound) &&
               waitUntil(
                   [this] {
                       const std::optional<PageServer::Reading> reading = page_.read();
                       return reading && reading->focused;
                   },
                   std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now()));
    }

    std::string contents() override {
        const std::optional<PageServer::Reading> reading = page_.read();
        // Without a reading, this returns a text that names the failure, so a comparison against
        // it shows why it failed.
        return reading ? reading->value : std::string("<the page did not report its text area>");
    }

private:
    PageServer page_;
};

// --- terminals: a foreground program (cat) reads what is typed; the
// document is what it has read. The lines to select are printed above it.

class TerminalTarget final : public Target {
public:
    // xterm pastes PRIMARY with Shift+Insert; the others the clipboard with Ctrl+Shift+V.
    enum class Paste { PrimaryShiftInsert, ClipboardCtrlShiftV };

    TerminalTarget(const std::string& name, const std::vector<std::string>& terminal,
                   const std::string& wmClass, Paste paste, const std::string& text,
                   const TargetContext& context)
        : Target(name, text), paste_(paste), program_(terminalProgram(context.folder, text)) {
        std::vector<std::string> command = terminal;
        // The terminal's own arguments end in its run-a-command option (-e or -x), so the
        // program's arguments follow as the command to run.
        command.insert(command.end(), program_.arguments.begin(), program_.arguments.end());
        if (start(command, targetEnvironment(context), wmClass) &&
            !waitUntil([this] { return stillRunning(); }, 10s)) {
            window_ = XCB_NONE;
        }
    }

    bool isTerminal() const override { return true; }
    std::string pasteSelection() const override {
        return paste_ == Paste::PrimaryShiftInsert ? "PRIMARY" : "CLIPBOARD";
    }
    std::string pasteKey() const override {
        return paste_ == Paste::PrimaryShiftInsert ? "shift+Insert" : "ctrl+shift+v";
    }

    void selectLine(int number) override {
        const std::optional<XClient::Geometry> place = gDesktop->x().geometry(window_);
        if (!place) {
            return;
        }
        // The line comes from the starting text, not from what the terminal shows. at() throws if
        // `number` is past its last line.
        const std::vector<std::string> lines = linesOf(text_);
        const std::string line = lines.at(static_cast<std::size_t>(number - 1));
        auto known = rows_.find(number);
        if (known == rows_.end()) {
            // Where the line is on screen depends on the font: click down the
            // window until the line is the one selected.
            for (int y = 3; y < 40 * number; y += 5) {
                gDesktop->tripleClick(place->x + 60, place->y + y);
                if (waitForSelection(line, 400ms)) {
                    // Selected; clicking again now would count as more clicks.
                    rows_.emplace(number, y + 5);
                    return;
                }
            }
            return;
        }
        // Clicks soon after other clicks count with them (a fourth click, a
        // fifth...): click again, once the double-click time has passed.
        for (int attempt = 0; attempt < 5; ++attempt) {
            gDesktop->tripleClick(place->x + 60, place->y + known->second);
            if (waitForSelection(line, 600ms)) {
                return;
            }
        }
    }

    // The document is the file in which the program records what it has read.
    std::string contents() override { return readFile(program_.received); }

    std::string withAnswer(const std::string& before, const std::string& answer) const override {
        // A terminal adds the answer after what was already read, rather than replacing the
        // selection: before "ab" with answer "c" gives "abc".
        return before + answer;
    }

    std::string selectedLine(const std::string&) const override { return linesOf(text_).at(1); }

    // Both the terminal's process and the program inside it must still run.
    bool stillRunning() override { return process_->running() && terminalProgramRunning(program_); }

private:
    Paste paste_;
    TerminalProgram program_;
    std::map<int, int> rows_;  // line -> y inside the window that selects it
};

}  // namespace

// --- Target

Target::Target(std::string name, std::string text)
    : DocumentTarget(std::move(name), std::move(text)) {}

bool Target::start(const std::vector<std::string>& command,
                   const std::map<std::string, std::string>& environment,
                   const std::string& wmClass, std::chrono::milliseconds bound) {
    // The child's output is captured rather than mixed into the test's output.
    process_ = std::make_unique<ChildProcess>(command, environment, ChildProcess::Output::Capture);
    XClient& x = gDesktop->x();
    const auto pid = static_cast<std::uint32_t>(process_->pid());
    // Polls for a viewable window of `wmClass` whose pid is the child's, and stops early if the
    // child has exited. The result of the wait is not used: success is whether a window was found.
    waitUntil(
        [&] {
            for (const xcb_window_t window : x.windowsOfClass(wmClass)) {
                if (x.pidOf(window) == pid && x.isViewable(window)) {
                    window_ = window;
                    return true;
                }
            }
            return !process_->running();
        },
        bound);
    return window_ != XCB_NONE;
}

bool Target::waitForFocus(std::chrono::milliseconds bound) {
    XClient& x = gDesktop->x();
    return window_ != XCB_NONE &&
           waitUntil(
               [&] { return x.activeWindow() == window_ && x.isInside(x.inputFocus(), window_); },
               bound);
}

bool Target::activate() {
    // Asks xdotool to activate the window, then waits for the focus with the default bound.
    return window_ != XCB_NONE && gDesktop->xdotool({"windowactivate", std::to_string(window_)}) &&
           waitForFocus();
}

bool Target::waitForSelection(const std::string& text, std::chrono::milliseconds bound) {
    return waitUntil(
        [&] {
            const std::optional<std::string> held = gDesktop->readSelection("PRIMARY");
            // PRIMARY must match exactly. Terminals may also hold the line with its break, since a
            // triple-click there can include it.
            return held && (*held == text || (isTerminal() && *held == text + "\n"));
        },
        bound);
}

bool Target::stop() {
    // SIGSTOP freezes the target and SIGCONT lets it go on. Both return false when no process was
    // started.
    return process_ && process_->signal(SIGSTOP);
}

bool Target::resume() {
    return process_ && process_->signal(SIGCONT);
}

// --- the table of targets

const std::vector<std::string>& allTargetNames() {
    // Every name a test can be parameterized with. "firefox" runs the program firefox-esr.
    static const std::vector<std::string> names = {"mousepad", "gedit", "kwrite",        "chromium",
                                                   "firefox",  "xterm", "xfce4-terminal"};
    return names;
}

namespace {

std::string programOf(const std::string& name) {
    return name == "firefox" ? "firefox-esr" : name;
}

}  // namespace

bool isTargetInstalled(const std::string& name) {
    // A target counts as installed when its program is an executable on PATH.
    return onPath(programOf(name));
}

bool isTargetChosen(const std::string& name) {
    const char* chosen = std::getenv("QUILLOAI_E2E_TARGETS");
    // When the variable is unset or empty, the default list leaves out kwrite and firefox. The
    // list is matched entry by entry, with no trimming: "mousepad, gedit" chooses mousepad but not
    // gedit, since the entry is " gedit".
    const std::string list =
        chosen && *chosen ? chosen : "mousepad,gedit,chromium,xterm,xfce4-terminal";
    // "all" chooses every name, listed or not.
    if (list == "all") {
        return true;
    }
    std::stringstream names(list);
    for (std::string entry; std::getline(names, entry, ',');) {
        if (entry == name) {
            return true;
        }
    }
    return false;
}

std::unique_ptr<Target> startTarget(const std::string& name, const std::string& text,
                                    const TargetContext& context) {
    // The folder must exist first: editors write document.txt into it and browsers their profile.
    std::filesystem::create_directories(context.folder);
    if (name == "mousepad") {
        // Its own instance (no D-Bus name), settings in memory.
        return std::make_unique<EditorTarget>(
            name, EditorKind{{"mousepad", "--disable-server"}, "Mousepad"}, text, context,
            std::map<std::string, std::string>{});
    }
    if (name == "gedit") {
        // at() throws if the test's environment has no XDG_CONFIG_HOME; gedit's command and extra
        // environment come from geditLaunch.
        const EditorLaunch launch = geditLaunch(context.environment.at("XDG_CONFIG_HOME"));
        return std::make_unique<EditorTarget>(name, EditorKind{launch.command, "Gedit"}, text,
                                              context, launch.environment);
    }
    if (name == "kwrite") {
        // The kwriterc is written into the test's config folder before kwrite starts, so it reads
        // these settings at launch.
        const std::filesystem::path config = context.environment.at("XDG_CONFIG_HOME");
        // Saving keeps trailing spaces: the document is read back from the file.
        writeFile(config / "kwriterc",
                  "[KTextEditor Document]\nRemove Spaces=0\n\n"
                  "[KTextEditor View]\nDynamic Word Wrap=false\n");
        return std::make_unique<EditorTarget>(name, EditorKind{{"kwrite"}, "kwrite"}, text, context,
                                              std::map<std::string, std::string>{});
    }
    if (name == "chromium") {
        return std::make_unique<BrowserTarget>(name, BrowserTarget::Kind::Chromium, text, context);
    }
    if (name == "firefox") {
        return std::make_unique<BrowserTarget>(name, BrowserTarget::Kind::Firefox, text, context);
    }
    if (name == "xterm") {
        // A fixed font and a 100x20 window keep the line positions found by
        // TerminalTarget::selectLine steady. -e runs the program given after it.
        return std::make_unique<TerminalTarget>(
            name,
            std::vector<std::string>{"xterm", "-fa", "Monospace", "-fs", "12", "-geometry",
                                     "100x20", "-e"},
            "XTerm", TerminalTarget::Paste::PrimaryShiftInsert, text, context);
    }
    if (name == "xfce4-terminal") {
        // --disable-server gives this terminal its own process, so the pid check in Target::start
        // finds its window. -x runs the program given after it.
        return std::make_unique<TerminalTarget>(
            name,
            std::vector<std::string>{"xfce4-terminal", "--disable-server", "--hide-menubar",
                                     "--hide-toolbar", "--hide-scrollbar", "--geometry", "100x20",
                                     "-x"},
            "Xfce4-terminal", TerminalTarget::Paste::ClipboardCtrlShiftV, text, context);
    }
    // An unknown name gives no target.
    return nullptr;
}
