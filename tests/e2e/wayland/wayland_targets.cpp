#include "e2e/wayland/wayland_targets.h"

#include "support/temp_dir.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    lines.push_back(text.substr(start));
    return lines;
}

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
        started_ = pollFor(
            [this] { return std::filesystem::exists(report_) && desktop_.hasWindowOf(pid()); },
            30s);
    }

    bool selectSecondLine() override { return desktop_.keys("ctrl+Home Down Home shift+End"); }

    std::string ownSelection() override { return readFile(report_.string() + ".selection"); }

    std::string contents() override { return readFile(report_); }

private:
    std::filesystem::path report_;
};

// --- foot: cat reads what is typed into a file; the lines are printed above it

class FootTarget final : public WaylandTarget {
public:
    FootTarget(const std::string& text, const WaylandTargetContext& context,
               WaylandDesktop& desktop)
        : WaylandTarget("foot", text, desktop),
          received_(context.folder / "received.txt"),
          programPid_(context.folder / "program.pid") {
        const std::filesystem::path script = context.folder / "program.sh";
        // Input is read as it comes (no line editing) and not echoed, so the
        // printed lines stay where they are; Ctrl+C still interrupts it.
        writeFile(script,
                  "printf '%s' \"$3\"\n"
                  ": > \"$1\"\n"
                  "stty -icanon -echo min 1 time 0\n"
                  "echo $$ > \"$2\"\n"
                  "exec cat > \"$1\"\n");
        // No configuration of the user's: foot's own defaults, its own
        // application id ("foot"), by which the application knows a terminal.
        writeFile(context.folder / "foot.ini", "");
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"foot", "--config", (context.folder / "foot.ini").string(),
                                     "--log-level", "warning", "sh", script.string(),
                                     received_.string(), programPid_.string(), text},
            targetEnvironment(context, desktop), ChildProcess::Output::Capture);
        started_ = pollFor([this] { return stillRunning() && desktop_.hasWindowOf(pid()); }, 30s);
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

    std::string contents() override { return readFile(received_); }

    std::string withAnswer(const std::string& before, const std::string& answer) const override {
        return before + answer;
    }

    bool stillRunning() override {
        const std::string text = readFile(programPid_);
        const pid_t program = text.empty() ? -1 : static_cast<pid_t>(std::atoi(text.c_str()));
        if (!process_->running() || program <= 0 || ::kill(program, 0) != 0) {
            return false;
        }
        // A program that ended but was not reaped yet is no longer running.
        std::ifstream status("/proc/" + std::to_string(program) + "/stat");
        std::string pid;
        std::string command;
        std::string state;
        status >> pid >> command >> state;
        return state != "Z" && command == "(cat)";
    }

private:
    std::filesystem::path received_;
    std::filesystem::path programPid_;
};

}  // namespace

WaylandTarget::~WaylandTarget() {
    if (process_) {
        process_->signal(SIGCONT);
        process_->stop(5s);
    }
}

bool WaylandTarget::waitForFocus(std::chrono::milliseconds bound) {
    return pollFor([this] { return desktop_.focusedPid() == pid(); }, bound);
}

std::string WaylandTarget::waitForContents(const std::string& expected,
                                           std::chrono::milliseconds bound) {
    std::string last;
    pollFor(
        [&] {
            last = contents();
            return last == expected;
        },
        bound);
    return last;
}

std::string WaylandTarget::withAnswer(const std::string& before, const std::string& answer) const {
    std::vector<std::string> lines = linesOf(before);
    if (lines.size() < 2) {
        return before;
    }
    lines[1] = answer;
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        text += (i == 0 ? "" : "\n") + lines[i];
    }
    return text;
}

std::string WaylandTarget::selectedLine(const std::string& before) const {
    const std::vector<std::string> lines = linesOf(before);
    return lines.size() < 2 ? std::string() : lines[1];
}

std::unique_ptr<WaylandTarget> startWaylandTarget(const std::string& name, const std::string& text,
                                                  const WaylandTargetContext& context,
                                                  WaylandDesktop& desktop) {
    std::filesystem::create_directories(context.folder);
    if (name == "qt-text") {
        return std::make_unique<QtTextTarget>(text, context, desktop);
    }
    if (name == "foot") {
        return std::make_unique<FootTarget>(text, context, desktop);
    }
    throw std::invalid_argument("no Wayland target named " + name);
}
