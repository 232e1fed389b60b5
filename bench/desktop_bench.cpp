// The application on a private X desktop, measured (not tested): its own
// time per transform, its idle wake-ups against a bare Qt tray application,
// and whether its streamed requests reuse a warm connection. Prints a table.
// Runs inside scripts/test-session.sh; see bench/README.md.
#include "loopback_chat_server.h"
#include "x_observer.h"

#include "e2e/child_process.h"
#include "e2e/desktop.h"
#include "support/temp_dir.h"
#include "support/test_session.h"
#include "support/wait_until.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Every log line the benchmark waits for begins with this prefix, and each check below matches it
// with rfind at position 0, so only lines that start with it count.
const std::string kTag = "[Snipwell] ";
const std::string kAppId = "local.Snipwell";
// The editor's text is reset to kSentence before each transform, and kAnswer is the server's reply
// in pieces, so the pasted text the editor reports is those pieces joined: "This sentence has no
// error."
const std::string kSentence = "this sentense have a error.";
const std::vector<std::string> kAnswer = {"This ", "sentence ", "has ", "no ", "error."};

// The BENCH_* defaults come from the build; parse clamps both counts to at least 1.
struct Options {
    std::string app = BENCH_DEFAULT_APP;
    std::string editor = BENCH_EDITOR;
    std::string bareTray = BENCH_BARE_TRAY;
    int transforms = 50;
    int idleSeconds = 60;
    bool latency = true;
    bool idle = true;
    bool verbose = false;
};

void usage() {
    std::cerr << "usage: desktop_bench [--app=PATH] [--transforms=N] [--idle-seconds=S]\n"
                 "                     [--no-idle] [--no-latency] [--verbose]\n"
                 "                     [--editor=PATH] [--bare-tray=PATH]\n"
                 "Run it inside scripts/test-session.sh.\n";
}

// Each argument is either name=value or a bare flag, and a later duplicate overrides an earlier
// one. The first unrecognised argument fails the whole parse, so main prints the usage and exits
// with 2. For example, "--transforms=0" gives 1, and "--transforms" with no "=" is unrecognised.
std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The prefix checked includes the "=", so "--application=x" does not match "--app" and
        // falls through to the failure branch.
        auto value = [&](const std::string& name) -> std::optional<std::string> {
            if (arg.rfind(name + "=", 0) == 0) {
                return arg.substr(name.size() + 1);
            }
            return std::nullopt;
        };
        if (auto v = value("--app")) {
            options.app = *v;
        } else if (auto v = value("--editor")) {
            options.editor = *v;
        } else if (auto v = value("--bare-tray")) {
            options.bareTray = *v;
        } else if (auto v = value("--transforms")) {
            options.transforms = std::max(1, std::stoi(*v));
        } else if (auto v = value("--idle-seconds")) {
            options.idleSeconds = std::max(1, std::stoi(*v));
        } else if (arg == "--no-idle") {
            options.idle = false;
        } else if (arg == "--no-latency") {
            options.latency = false;
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// Fractional milliseconds, so 1500 µs becomes 1.5 rather than being truncated to 1.
double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// --- statistics

struct Summary {
    double median = 0, p90 = 0, min = 0, max = 0;
    std::size_t count = 0;
};

// Takes the vector by value so the sort leaves the caller's order alone; an empty input gives
// zeros with count 0.
Summary summarize(std::vector<double> values) {
    Summary s;
    s.count = values.size();
    if (values.empty()) {
        return s;
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // For an even count the two middle values are averaged. With the default 50 transforms that is
    // values[24] and values[25], and the p90 below is values[44], since ceil(45.0) - 1 = 44.
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    // Nearest rank: the smallest value with at least 90 % of them at or below it.
    s.p90 = values[static_cast<std::size_t>(std::ceil(0.9 * static_cast<double>(n))) - 1];
    s.min = values.front();
    s.max = values.back();
    return s;
}

// --- wake-ups: context switches of every thread of a process

struct ThreadSwitches {
    std::string name;
    long long voluntary = 0;
    long long nonvoluntary = 0;
};

// tid -> the thread's name and its context switches so far.
std::map<int, ThreadSwitches> readSwitches(pid_t pid) {
    // Each entry under /proc/<pid>/task is one live thread, named by its tid. The error_code
    // overload makes a process that has already gone give an empty map instead of throwing.
    std::map<int, ThreadSwitches> threads;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
        ThreadSwitches t;
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) {
                // Skips the blanks after the five characters of "Name:" so that only the name is
                // kept.
                t.name = line.substr(line.find_first_not_of(" \t", 5));
            } else if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                // The offsets 24 and 27 are the lengths of the two field labels with their colons;
                // stoll skips the whitespace that follows. The "nonvoluntary" label does not begin
                // with "voluntary", so the branch order does not matter.
                t.voluntary = std::stoll(line.substr(24));
            } else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                t.nonvoluntary = std::stoll(line.substr(27));
            }
        }
        threads[std::stoi(entry.path().filename().string())] = t;
    }
    return threads;
}

// Sums over the threads alive at this moment only, so the total can fall between two calls if a
// thread exits.
long long totalSwitches(pid_t pid) {
    long long total = 0;
    for (const auto& [tid, t] : readSwitches(pid)) {
        total += t.voluntary + t.nonvoluntary;
    }
    return total;
}

struct IdleResult {
    long long voluntary = 0;
    long long nonvoluntary = 0;
    int threadsStarted = 0;
    int threadsEnded = 0;
    bool settled = false;
    // Holds only threads still alive at the end of the window; threads that ended are counted in
    // threadsEnded alone.
    std::vector<std::pair<std::string, long long>> perThread;  // "name (tid)" -> switches
    long long total() const { return voluntary + nonvoluntary; }
};

// Settled: a one-second window with at most two switches, or two windows in a
// row with the same count (a steady periodic rate). At most 15 windows.
bool settle(pid_t pid) {
    // Starting at -1 means the first window can settle only through the at-most-two rule. With
    // deltas of 40, 12 and 12, it returns true after the third window, about 3 s in.
    long long previous = -1;
    for (int window = 0; window < 15; ++window) {
        const long long before = totalSwitches(pid);
        std::this_thread::sleep_for(1s);
        const long long delta = totalSwitches(pid) - before;
        if (delta <= 2 || delta == previous) {
            return true;
        }
        previous = delta;
    }
    return false;
}

// Waits up to about 15 s to settle, then takes the window between two snapshots. A thread absent
// from the first snapshot is counted from zero. A thread gone by the second adds nothing to the
// totals, so its switches in the window are not in the sums.
IdleResult countIdle(pid_t pid, int seconds) {
    IdleResult result;
    result.settled = settle(pid);
    const std::map<int, ThreadSwitches> before = readSwitches(pid);
    // The deliberate idle window: nothing of the benchmark runs meanwhile.
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const std::map<int, ThreadSwitches> after = readSwitches(pid);
    for (const auto& [tid, t] : after) {
        const auto was = before.find(tid);
        const ThreadSwitches zero;
        const ThreadSwitches& start = was == before.end() ? zero : was->second;
        if (was == before.end()) {
            ++result.threadsStarted;
        }
        const long long v = t.voluntary - start.voluntary;
        const long long nv = t.nonvoluntary - start.nonvoluntary;
        result.voluntary += v;
        result.nonvoluntary += nv;
        result.perThread.emplace_back(t.name + " (" + std::to_string(tid) + ")", v + nv);
    }
    for (const auto& [tid, t] : before) {
        result.threadsEnded += after.count(tid) == 0 ? 1 : 0;
    }
    return result;
}

// --- the desktop's parts

// A window of class `wmClass` belonging to `pid` and embedded in trayer.
bool embeddedInTray(XClient& x, const std::string& wmClass) {
    // Walks up the parents of each viewable window of the class until the root or no parent. It is
    // true when any ancestor has the class "trayer", meaning the tray has reparented the icon.
    for (const xcb_window_t icon : x.windowsOfClass(wmClass)) {
        if (!x.isViewable(icon)) {
            continue;
        }
        for (xcb_window_t up = x.parent(icon); up != XCB_NONE && up != x.root();
             up = x.parent(up)) {
            if (x.wmClassOf(up) == "trayer") {
                return true;
            }
        }
    }
    return false;
}

// Runs `command` through the shell with `input` on its standard input; its exit status.
int runWithInput(const std::string& command, const std::string& input) {
    // Opens the pipe in write mode, so `input` becomes the command's standard input. pclose waits
    // for the command and returns its wait status, which is 0 only for exit status 0. The result
    // is -1 when the pipe cannot be opened.
    FILE* pipe = ::popen(command.c_str(), "w");
    if (pipe == nullptr) {
        return -1;
    }
    std::fwrite(input.data(), 1, input.size(), pipe);
    return ::pclose(pipe);
}

// The small Qt editor of the X11 tests, driven through its standard input
// (a named pipe the shell opens for it): "set <text>", "select".
class Editor {
public:
    // The order matters. The fifo must exist before the shell redirects from it, and the child
    // must be started before fopen, because opening a fifo for writing blocks until a reader opens
    // it. Any failure throws, which main reports before exiting with 1.
    Editor(const std::string& binary, const std::filesystem::path& fifo,
           const std::map<std::string, std::string>& environment) {
        if (::mkfifo(fifo.c_str(), 0600) != 0) {
            throw std::runtime_error("mkfifo failed");
        }
        // The shell gets the binary as $0 and the fifo as $1. exec replaces the shell with the
        // editor, so the child's standard input is the fifo's read end.
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"sh", "-c", "exec \"$0\" BenchEditor < \"$1\"", binary,
                                     fifo.string()},
            environment, ChildProcess::Output::Capture);
        // Opening blocks until the shell has opened the other end.
        commands_ = std::fopen(fifo.c_str(), "w");
        if (commands_ == nullptr) {
            throw std::runtime_error("the editor's command pipe did not open");
        }
        // The editor announces "ready <window id>". After at least one such line has appeared, the
        // loop keeps the id from the last one.
        const std::string ready = "ready ";
        if (!process_->waitForLines([&](const std::string& l) { return l.rfind(ready, 0) == 0; }, 1,
                                    20s)) {
            throw std::runtime_error("the editor did not show its window");
        }
        for (const std::string& line : process_->lines()) {
            if (line.rfind(ready, 0) == 0) {
                window_ = static_cast<xcb_window_t>(std::stoul(line.substr(ready.size())));
            }
        }
    }
    // Closing the write end first ends the editor's standard input before its ChildProcess is
    // destroyed.
    ~Editor() {
        std::fclose(commands_);
        process_.reset();
    }

    xcb_window_t window() const { return window_; }
    ChildProcess& process() { return *process_; }

    // Sends one command and waits for its acknowledgement.
    bool command(const std::string& line) {
        // The flush is needed because the stream is buffered; without it, the command might not
        // reach the editor while the acknowledgement is being awaited.
        std::fprintf(commands_, "%s\n", line.c_str());
        std::fflush(commands_);
        ++commandsSent_;
        // Passes the running number of commands sent, so the nth command is matched against the
        // nth acknowledgement line rather than an earlier one.
        return process_->waitForLine("ack", commandsSent_, 10s);
    }

private:
    std::unique_ptr<ChildProcess> process_;
    FILE* commands_ = nullptr;
    xcb_window_t window_ = XCB_NONE;
    std::size_t commandsSent_ = 0;
};

// Gives the file's modification time in local time, or "missing" when stat fails. This lets the
// header show which build of the binary was measured.
std::string stamp(const std::string& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        return "missing";
    }
    char text[64];
    std::tm local{};
    ::localtime_r(&info.st_mtime, &local);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// --- one transform's figures

struct TransformTimes {
    double toRequest = 0;        // last hotkey release -> whole request read by the server
    double copy = -1;            // target's copy: synthetic C press -> CLIPBOARD owner change
    bool serverStamped = false;  // the copy time from the X server's stamps
    // The application's part in two: release -> its synthetic C press, and
    // the target's clipboard owner change -> request at the server.
    double toCopyKey = -1;
    double afterCopy = -1;
    // Meaningful only once copy has been measured. With copy still at -1, it would report
    // toRequest + 1, so main leaves such transforms out of the own figures. Example: 120.5 ms to
    // the request minus a 4.0 ms copy gives 116.5 ms.
    double own() const { return toRequest - copy; }
};

void printSummary(const char* label, const Summary& s) {
    std::printf("  %-44s %8.2f %8.2f %8.2f %8.2f\n", label, s.median, s.p90, s.min, s.max);
}

void printIdle(const char* label, const IdleResult& r, int seconds, bool verbose) {
    // "per min" scales the window to 60 s. For example, 45 switches over a 30 s window prints
    // 90.0.
    std::printf("  %-12s %6lld %6lld %6lld %9.1f   %s, threads +%d -%d\n", label, r.voluntary,
                r.nonvoluntary, r.total(), static_cast<double>(r.total()) * 60.0 / seconds,
                r.settled ? "settled" : "NOT settled after 15 s", r.threadsStarted, r.threadsEnded);
    // The threads that woke, by name and thread id (all of them with --verbose).
    for (const auto& [name, count] : r.perThread) {
        if (count > 0 || verbose) {
            std::printf("      %-34s %6lld\n", name.c_str(), count);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Exit status 2 means a bad invocation or environment, 1 means a failure while running, and 0
    // means every transform completed.
    const std::optional<Options> parsed = parse(argc, argv);
    if (!parsed) {
        usage();
        return 2;
    }
    const Options options = *parsed;
    if (!inPrivateTestSession()) {
        std::cerr << "desktop_bench stores the application's keyring item: run it inside "
                     "scripts/test-session.sh\n";
        return 2;
    }
    if (::access(options.app.c_str(), X_OK) != 0) {
        std::cerr << "no application binary at " << options.app << " (use --app=PATH)\n";
        return 2;
    }

    // Desktop is built inside try so that a failure to start is reported and gives exit status 1.
    std::unique_ptr<Desktop> desktop;
    try {
        desktop = std::make_unique<Desktop>();
    } catch (const std::exception& e) {
        std::cerr << "cannot start the desktop: " << e.what() << "\n";
        return 1;
    }
    XClient& x = desktop->x();
    XObserver observer(desktop->display());
    // The server starts before the environment is built because its port goes into
    // OPENAI_BASE_URL, which points the application at this loopback server.
    LoopbackChatServer server(kAnswer);

    const TempDir root;
    // Fresh home, runtime, config, data and cache folders keep the application's state apart from
    // the user's between runs.
    for (const char* folder : {"home", "runtime", "config", "data", "cache"}) {
        std::filesystem::create_directories(root.path() / folder);
    }
    // The runtime folder is limited to owner-only permissions (0700), as XDG_RUNTIME_DIR requires.
    std::filesystem::permissions(root.path() / "runtime", std::filesystem::perms::owner_all);
    const std::map<std::string, std::string> environment = {
        {"DISPLAY", desktop->display()},
        {"HOME", (root.path() / "home").string()},
        {"XDG_RUNTIME_DIR", (root.path() / "runtime").string()},
        {"XDG_CONFIG_HOME", (root.path() / "config").string()},
        {"XDG_DATA_HOME", (root.path() / "data").string()},
        {"XDG_CACHE_HOME", (root.path() / "cache").string()},
        {"OPENAI_BASE_URL", server.baseURL() + "/v1"},
        {"GSETTINGS_BACKEND", "memory"},
        {"NO_AT_BRIDGE", "1"},
    };
    writeFile(root.path() / "config" / "quilloai" / "defaults.json",
              "{\"settings.quilloEnabled\": false, \"settings.model\": \"gpt-bench\", "
              "\"settings.priority\": false, \"settings.streamingPaste\": true}\n");
    // The same attribute string is used both to store the key and to clear it.
    const std::string keyAttributes = "service " + kAppId + " account settings.apiKey";
    if (runWithInput("timeout 20 secret-tool store --label='QuilloAI bench' " + keyAttributes,
                     "sk-bench-key") != 0) {
        std::cerr << "cannot store the API key in the session's keyring\n";
        return 1;
    }
    // Runs on every return from here on, including the failure paths, so the stored key is
    // cleared. An earlier failure to store it returns before this point.
    struct KeyRemoval {
        std::string attributes;
        ~KeyRemoval() { std::system(("timeout 20 secret-tool clear " + attributes).c_str()); }
    } keyRemoval{keyAttributes};

    // --- the application, launched and settled
    ChildProcess app({options.app}, environment, ChildProcess::Output::Capture);
    // The launch log line, the warm-up request and the tray embedding are awaited one after
    // another, each for up to 20 s.
    const bool launched = app.waitForLines(
        [](const std::string& l) {
            return l.rfind(kTag + "Регистрация горячей клавиши действия 9 статус: ", 0) == 0;
        },
        1, 20s);
    // The application's first request on startup is the warm-up. Without it nothing can be
    // measured, so its log is dumped and the run ends.
    const bool warmedUp = server.waitForRequests(1, 20s);
    const bool embedded = waitUntil([&] { return embeddedInTray(x, "QuilloAI"); }, 20s);
    // A missing launch line is only a warning; the benchmark goes on.
    if (!launched) {
        std::cerr << "warning: the application did not log its ninth hotkey registration\n";
    }
    if (!warmedUp) {
        std::cerr << "the application sent no warm-up request\n";
        for (const std::string& line : app.lines()) {
            std::cerr << line << "\n";
        }
        return 1;
    }
    // The warm-up's answer is read before anything is measured.
    app.waitForLines([](const std::string& l) { return l.rfind(kTag + "Сеть: ", 0) == 0; }, 1, 2s);

    std::printf("QuilloAI desktop benchmark\n");
    std::printf("  application: %s (modified %s)\n", options.app.c_str(),
                stamp(options.app).c_str());
    std::printf("  desktop: Xvfb %s, openbox, trayer; tray icon embedded: %s\n",
                desktop->display().c_str(), embedded ? "yes" : "NO");

    // --- idle wake-ups
    if (options.idle) {
        std::printf(
            "\nIdle wake-ups over %d s (context switches of all threads, "
            "/proc/<pid>/task/*/status)\n",
            options.idleSeconds);
        std::printf("  %-12s %6s %6s %6s %9s\n", "process", "vol", "invol", "total", "per min");
        // The application is measured before the bare tray is started, so the bare tray's startup
        // does not fall inside the application's window.
        const IdleResult ours = countIdle(app.pid(), options.idleSeconds);
        printIdle("quilloai", ours, options.idleSeconds, options.verbose);
        std::fflush(stdout);

        // Same environment, but no output capture. The bare tray is destroyed when this block
        // ends, before any transform runs.
        ChildProcess bare({options.bareTray}, environment);
        const bool bareEmbedded = waitUntil([&] { return embeddedInTray(x, "BareTray"); }, 20s);
        const IdleResult floor = countIdle(bare.pid(), options.idleSeconds);
        printIdle("bare tray", floor, options.idleSeconds, options.verbose);
        if (!bareEmbedded) {
            std::printf("  (the bare tray icon was NOT embedded)\n");
        }
        // Can be negative when the bare tray woke more often than the application.
        std::printf("  quilloai beyond the bare tray: %lld\n", ours.total() - floor.total());
        std::fflush(stdout);
    }

    // --- own time per transform
    std::vector<TransformTimes> times;
    // lost counts transforms that broke off, unheld counts hotkeys released before the action was
    // logged, and serverStamped counts copies timed by X server stamps.
    int lost = 0;
    int serverStamped = 0;
    int unheld = 0;
    if (options.latency) {
        std::unique_ptr<Editor> editor;
        try {
            editor = std::make_unique<Editor>(options.editor, root.path() / "editor-commands",
                                              environment);
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            return 1;
        }
        // Keycodes are looked up in the X server's keyboard map; synthetic presses need keycodes,
        // not keysyms.
        const std::optional<xcb_keycode_t> ctrl = observer.keycodeOf(0xffe3);   // Control_L
        const std::optional<xcb_keycode_t> alt = observer.keycodeOf(0xffe9);    // Alt_L
        const std::optional<xcb_keycode_t> super = observer.keycodeOf(0xffeb);  // Super_L
        const std::optional<xcb_keycode_t> one = observer.keycodeOf('1');
        const std::optional<xcb_keycode_t> c = observer.keycodeOf('c');
        if (!ctrl || !alt || !super || !one || !c) {
            std::cerr << "the keyboard map lacks Control_L, Alt_L, Super_L, 1 or c\n";
            return 1;
        }
        // Includes the warm-up and any other earlier requests, so run n's request is at index
        // before + n - 1.
        const std::size_t before = server.requestCount();
        // The line the editor prints once the answer has landed in it. It is matched by count, so
        // run n waits for its nth occurrence.
        const std::string pasted = "text " + server.answerText();
        for (int run = 1; run <= options.transforms; ++run) {
            // Each run resets the text, selects it and waits until the editor is the active
            // window, so the hotkey and the application's copy act on the editor.
            if (!editor->command("set " + kSentence) || !editor->command("select") ||
                !waitUntil([&] { return x.activeWindow() == editor->window(); }, 5s)) {
                std::cerr << "transform " << run << ": the editor is not ready\n";
                ++lost;
                // Any failure stops the loop, so later transforms are not attempted and lost is
                // never more than one.
                break;
            }
            // The keys are held, as a hand holds them, until the application
            // has taken the hotkey (it acts on the press and logs the action),
            // so the time measured is what follows the release.
            const std::vector<xcb_keycode_t> hotkey = {*ctrl, *alt, *super, *one};
            observer.press(hotkey);
            // Waits for the run-th action line. A timeout only counts toward unheld, and the keys
            // are released anyway.
            if (!app.waitForLine(kTag + "Действие: 1", static_cast<std::size_t>(run), 2s)) {
                ++unheld;
            }
            const Clock::time_point released = observer.release(hotkey);
            const bool requested = server.waitForRequests(before + run, 10s);
            // Waits even when no request arrived, so a lost transform can take up to 20 s here.
            const bool done = editor->process().waitForLine(pasted, run, 10s);
            // The application has finished (its last log line of a transform) before the next.
            app.waitForLines(
                [](const std::string& l) {
                    return l.rfind(kTag + "Готово: ответ вставлен", 0) == 0;
                },
                run, 5s);
            if (!requested || !done) {
                std::cerr << "transform " << run << ": " << (requested ? "" : "no request; ")
                          << (done ? "" : "the answer was not pasted") << "\n";
                ++lost;
                break;
            }
            TransformTimes t;
            // The request is looked up by position, which relies on the application sending
            // exactly one request per transform after the warm-up.
            const LoopbackChatServer::Request request = server.requests()[before + run - 1];
            t.toRequest = ms(request.complete - released);
            // The target's copy: the first press of C after the hotkey's
            // release, to the first CLIPBOARD owner change after it.
            // Both are stamped when the watching thread reads them; when one
            // read brought both (the thread woke late), the X server's own
            // millisecond stamps give the copy time instead.
            std::optional<XObserver::Event> cPressed;
            // If no C press follows the release, or no owner change follows the press, copy stays
            // -1 and the transform is counted as an unobserved copy.
            for (const XObserver::Event& e : observer.eventsSince(released)) {
                if (!cPressed && e.kind == XObserver::Event::Kind::KeyPress && e.detail == *c) {
                    cPressed = e;
                    t.toCopyKey = ms(e.at - released);
                } else if (cPressed && e.kind == XObserver::Event::Kind::ClipboardOwner) {
                    t.afterCopy = ms(request.complete - e.at);
                    t.serverStamped = e.batch == cPressed->batch;
                    // Stamps from one batch differ by almost nothing, so the server times are
                    // used. For example, server stamps 1000231 and 1000234 give 3 ms.
                    t.copy = t.serverStamped
                                 ? static_cast<double>(e.serverTime - cPressed->serverTime)
                                 : ms(e.at - cPressed->at);
                    break;
                }
            }
            serverStamped += t.serverStamped ? 1 : 0;
            times.push_back(t);
            if (options.verbose) {
                std::printf("  transform %2d: to request %7.2f ms, copy %6.2f ms%s, own %7.2f ms\n",
                            run, t.toRequest, t.copy, t.serverStamped ? " (X server stamps)" : "",
                            t.own());
            }
        }
        // Only transforms with an observed copy feed the last four summaries; toRequest takes
        // every completed transform.
        std::vector<double> toRequest, copy, own, toCopyKey, afterCopy;
        int unmeasuredCopies = 0;
        for (const TransformTimes& t : times) {
            toRequest.push_back(t.toRequest);
            if (t.copy < 0) {
                ++unmeasuredCopies;
                continue;
            }
            copy.push_back(t.copy);
            own.push_back(t.own());
            toCopyKey.push_back(t.toCopyKey);
            afterCopy.push_back(t.afterCopy);
        }
        // times.size() is below options.transforms when the loop broke off.
        std::printf(
            "\nOwn time per transform, Ctrl+Alt+Super+1 into the Qt test editor, %zu of %d "
            "transforms (ms)\n",
            times.size(), options.transforms);
        std::printf("  %-44s %8s %8s %8s %8s\n", "", "median", "p90", "min", "max");
        printSummary("last hotkey release -> request at the server", summarize(toRequest));
        printSummary("target's copy (C press -> clipboard owner)", summarize(copy));
        printSummary("own time (the first minus the second)", summarize(own));
        printSummary("  of it: release -> synthetic C press", summarize(toCopyKey));
        printSummary("  of it: clipboard owner -> request", summarize(afterCopy));
        // The first transform is shown apart because it follows the idle windows when they ran,
        // and may be slower than the rest.
        if (!times.empty()) {
            std::printf("  first transform%s: to request %.2f, own %.2f\n",
                        options.idle ? " (after the idle windows)" : "", times[0].toRequest,
                        times[0].own());
        }
        if (unheld > 0) {
            std::printf("  hotkeys released before the application logged the action: %d\n",
                        unheld);
        }
        if (serverStamped > 0) {
            std::printf("  copies timed by the X server's millisecond stamps: %d\n", serverStamped);
        }
        if (unmeasuredCopies > 0 || lost > 0) {
            std::printf("  copies not observed: %d; transforms lost: %d\n", unmeasuredCopies, lost);
        }
        std::fflush(stdout);
    }

    // --- connection reuse
    const std::vector<LoopbackChatServer::Request> requests = server.requests();
    std::printf("\nConnections: %d accepted for %zu requests\n", server.acceptedConnections(),
                requests.size());
    std::vector<const LoopbackChatServer::Request*> streamed;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const LoopbackChatServer::Request& r = requests[i];
        if (r.streamed) {
            streamed.push_back(&r);
        }
        // The first three requests are always listed; the rest only with --verbose.
        if (options.verbose || i < 3) {
            std::printf("  request %zu: %s %s, %s, connection %d (its request %d)\n", i + 1,
                        r.method.c_str(), r.path.c_str(), r.streamed ? "streamed" : "whole",
                        r.connection, r.onConnection);
        }
    }
    // Compared only when the warm-up was a whole (non-streamed) request and at least one streamed
    // request exists.
    if (!streamed.empty() && !requests.front().streamed) {
        const bool sameAsWarmUp = streamed[0]->connection == requests.front().connection;
        std::printf("  first streamed request on the warm-up's connection: %s\n",
                    sameAsWarmUp ? "yes" : "no");
    }
    if (streamed.size() >= 2) {
        // onConnection above 1 means an earlier request had already used that connection.
        const bool reused = streamed[1]->onConnection > 1;
        std::printf(
            "  second streamed request reuses a connection: %s (connection %d, its "
            "request %d)\n",
            reused ? "yes" : "NO", streamed[1]->connection, streamed[1]->onConnection);
    } else {
        std::printf("  fewer than two streamed requests: reuse not measured\n");
    }
    // A lost transform makes the run fail even though the table was printed.
    return lost > 0 ? 1 : 0;
}
