#include "e2e/wayland/wayland_targets.h"

#include "e2e/document_lines.h"
#include "e2e/editor_file.h"
#include "e2e/terminal_program.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

std::map<std::string, std::string> targetEnvironment(const WaylandTargetContext& context,
                                                     const WaylandDesktop& desktop) {
    std::map<std::string, std::string> environment = context.environment;
    for (const auto& [name, value] : desktop.clientEnvironment()) {
        environment[name] = value;
    }
    environment["LANG"] = "C.UTF-8";
    environment["LC_ALL"] = "C.UTF-8";
    return environment;
}

// --- the Qt 6 editor: it writes its text (and selection) to a file on every change

class QtTextTarget final : public WaylandTarget {
public:
    QtTextTarget(const std::string& text, const WaylandTargetContext& context,
                 WaylandDesktop& desktop)
        : WaylandTarget("qt-text", text, desktop), report_(context.folder / "report.txt") {
        const std::filesystem::path document = context.folder / "document.txt";
        writeFile(document, text);
        std::map<std::string, std::string> environment = targetEnvironment(context, desktop);
        environment["QT_QPA_PLATFORM"] = "wayland";
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{context.textTarget, document.string(), report_.string()},
            environment, ChildProcess::Output::Capture);
        started_ = waitUntil(
            [this] { return std::filesystem::exists(report_) && desktop_.hasWindowOf(pid()); },
            30s);
    }

    std::string ownSelection() override { return readFile(report_.string() + ".selection"); }

    std::string contents() override { return readFile(report_); }

private:
    std::filesystem::path report_;
};

// The child of `parent` that runs `command`; -1 while there is none.
pid_t childRunning(pid_t parent, const std::string& command) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        // "pid (command) state ppid ...": the command may hold spaces and parentheses.
        const std::string stat = readFile(entry.path() / "stat");
        const std::size_t open = stat.find(" (");
        const std::size_t close = stat.rfind(") ");
        if (open == std::string::npos || close == std::string::npos || close < open) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = -1;
        rest >> state >> ppid;
        if (ppid == parent && stat.substr(open + 2, close - open - 2) == command) {
            return static_cast<pid_t>(std::atoi(stat.c_str()));
        }
    }
    return -1;
}

// --- gedit (GTK 3, native Wayland): the document is a file, read back
// after a save with the keys. It runs inside a D-Bus session of its own, as
// the platform's test runs it: nothing of it reaches the test's session bus.

class GeditTarget final : public WaylandTarget {
public:
    GeditTarget(const std::string& text, const WaylandTargetContext& context,
                WaylandDesktop& desktop)
        : WaylandTarget("gedit", text, desktop), file_(context.folder / "document.txt") {
        writeFile(file_, text);
        const EditorLaunch launch = geditLaunch(context.environment.at("XDG_CONFIG_HOME"));
        std::vector<std::string> command{"dbus-run-session", "--"};
        command.insert(command.end(), launch.command.begin(), launch.command.end());
        command.push_back(file_.string());
        std::map<std::string, std::string> environment = targetEnvironment(context, desktop);
        for (const auto& [variable, value] : launch.environment) {
            environment[variable] = value;
        }
        environment["GDK_BACKEND"] = "wayland";
        process_ =
            std::make_unique<ChildProcess>(command, environment, ChildProcess::Output::Capture);
        // The document is loaded once the title names it: keys before that
        // land in no document.
        waitUntil(
            [this] {
                if (windowPid_ <= 0) {
                    windowPid_ = childRunning(process_->pid(), "gedit");
                }
                const std::optional<std::string> title =
                    windowPid_ > 0 ? desktop_.titleOf(windowPid_) : std::nullopt;
                return (title && title->find(file_.filename().string()) != std::string::npos) ||
                       !process_->running();
            },
            30s);
        started_ = windowPid_ > 0 && process_->running() && desktop_.hasWindowOf(windowPid_);
    }

    ~GeditTarget() override {
        // gedit first: its D-Bus session ends with it.
        if (windowPid_ > 0 && childRunning(process_->pid(), "gedit") == windowPid_) {
            ::kill(windowPid_, SIGTERM);
            process_->waitForExit(5s);
        }
    }

    std::string contents() override {
        return readEditorFile(file_, {[this] { return desktop_.titleOf(pid()).value_or(""); },
                                      [this] { return desktop_.keys("ctrl+s"); },
                                      waitUntil<const std::function<bool()>&>});
    }

private:
    std::filesystem::path file_;
};

// --- foot: cat reads what is typed into a file; the lines are printed above it

class FootTarget final : public WaylandTarget {
public:
    FootTarget(const std::string& text, const WaylandTargetContext& context,
               WaylandDesktop& desktop)
        : WaylandTarget("foot", text, desktop), program_(terminalProgram(context.folder, text)) {
        // No configuration of the user's: foot's own defaults, its own
        // application id ("foot"), by which the application knows a terminal.
        writeFile(context.folder / "foot.ini", "");
        std::vector<std::string> command{"foot", "--config", (context.folder / "foot.ini").string(),
                                         "--log-level", "warning"};
        command.insert(command.end(), program_.arguments.begin(), program_.arguments.end());
        process_ = std::make_unique<ChildProcess>(command, targetEnvironment(context, desktop),
                                                  ChildProcess::Output::Capture);
        started_ = waitUntil([this] { return stillRunning() && desktop_.hasWindowOf(pid()); }, 30s);
    }

    bool isTerminal() const override { return true; }

    // foot's scrollback search: typing the line selects it, Return leaves
    // the search and puts the selection on PRIMARY.
    bool selectSecondLine() override {
        return desktop_.keys("ctrl+shift+r") && desktop_.type(selectedLine({})) &&
               desktop_.keys("Return");
    }

    // The printed line 2, whatever cat has read.
    std::string selectedLine(const std::string&) const override {
        return WaylandTarget::selectedLine(text_);
    }

    std::string contents() override { return readFile(program_.received); }

    std::string withAnswer(const std::string& before, const std::string& answer) const override {
        return before + answer;
    }

    bool stillRunning() override { return process_->running() && terminalProgramRunning(program_); }

private:
    TerminalProgram program_;
};

}  // namespace

bool WaylandTarget::selectSecondLine() {
    return desktop_.keys("ctrl+Home Down Home shift+End");
}

bool WaylandTarget::waitForFocus(std::chrono::milliseconds bound) {
    return waitUntil([this] { return desktop_.focusedPid() == pid(); }, bound);
}

const std::vector<std::string>& waylandTargetNames() {
    static const std::vector<std::string> names = {"qt-text", "gedit", "foot"};
    return names;
}

std::unique_ptr<WaylandTarget> startWaylandTarget(const std::string& name, const std::string& text,
                                                  const WaylandTargetContext& context,
                                                  WaylandDesktop& desktop) {
    std::filesystem::create_directories(context.folder);
    if (name == "qt-text") {
        return std::make_unique<QtTextTarget>(text, context, desktop);
    }
    if (name == "gedit") {
        return std::make_unique<GeditTarget>(text, context, desktop);
    }
    if (name == "foot") {
        return std::make_unique<FootTarget>(text, context, desktop);
    }
    throw std::invalid_argument("no Wayland target named " + name);
}
