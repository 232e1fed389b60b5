/*
 * Runs a headless sway for end-to-end tests, with a helper process acting as the keyboard. The
 * constructor starts sway with key bindings that exec the application binary, then forks the
 * helper on the compositor's display and waits for its "ready" line. keys() and type() send one
 * line over a pipe and block until the helper answers. Window queries read sway's tree over IPC
 * and walk every node; screenshots run grim through sway's client runner and parse the PPM it
 * prints, and changedBox compares two of them inside a box.
 */
#include "e2e/wayland/wayland_desktop.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A path inside single quotes for the shell that sway's exec uses.
std::string quoted(const std::string& path) {
    // A single quote would end the quoting early, so such a path is refused rather than escaped.
    if (path.find('\'') != std::string::npos) {
        throw std::invalid_argument("a path with a quote: " + path);
    }
    return "'" + path + "'";
}

std::string bindings(const std::string& appBinary) {
    return "bindsym Ctrl+Alt+Mod4+1 exec " + quoted(appBinary) + " --run 1\n" +
           "bindsym Ctrl+Alt+Mod4+space exec " + quoted(appBinary) + " --menu\n";
}

// Every node of sway's tree, the floating ones too.
void eachNode(const nlohmann::json& node, const std::function<void(const nlohmann::json&)>& visit) {
    visit(node);
    // Floating windows sit under their own key, so walking only "nodes" would miss them.
    for (const char* children : {"nodes", "floating_nodes"}) {
        if (node.contains(children)) {
            for (const nlohmann::json& child : node.at(children)) {
                eachNode(child, visit);
            }
        }
    }
}

std::optional<nlohmann::json> treeOf(const SwayServer& sway) {
    const std::optional<std::string> tree = sway.message({"-t", "get_tree"});
    if (!tree) {
        return std::nullopt;
    }
    // With no callback and exceptions off, bad JSON yields a discarded value instead of throwing.
    nlohmann::json parsed = nlohmann::json::parse(*tree, nullptr, false);
    if (parsed.is_discarded()) {
        return std::nullopt;
    }
    return parsed;
}

}  // namespace

WaylandDesktop::WaylandDesktop(const std::string& appBinary, const std::string& keysHelper)
    : sway_(bindings(appBinary)) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    // O_CLOEXEC keeps these ends out of the exec'd helper; the dup2 copies onto 0 and 1 do not
    // carry the flag, so only those survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Built before the fork: the child only execs.
    std::vector<std::string> variables{"WAYLAND_DISPLAY=" + sway_.waylandDisplay()};
    // The compositor's WAYLAND_DISPLAY goes first and any inherited one is dropped, so the helper
    // connects to this sway and no other.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string(*entry).rfind("WAYLAND_DISPLAY=", 0) != 0) {
            variables.emplace_back(*entry);
        }
    }
    std::vector<char*> envp;
    for (std::string& variable : variables) {
        // envp points into the strings of `variables`, which must stay unchanged until execve.
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(keysHelper.c_str()), nullptr};
    // In the child, stdin reads the `in` pipe and stdout writes the `out` pipe; status 127 marks a
    // failed execve.
    keys_ = ::fork();
    if (keys_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (keys_ < 0) {
        throw std::runtime_error("fork failed");
    }
    keysIn_ = in[1];
    keysOut_ = ::fdopen(out[0], "r");
    char line[256] = {};
    // A helper that fails to exec closes its pipe, so fgets returns null at end of file and the
    // constructor throws.
    if (keysOut_ == nullptr || std::fgets(line, sizeof line, keysOut_) == nullptr ||
        std::string(line) != "ready\n") {
        throw std::runtime_error("the virtual keyboard (quillo-test-keys) did not start");
    }
}

WaylandDesktop::~WaylandDesktop() {
    // Closing the helper's stdin gives it end of file, which is the normal way it is asked to
    // leave.
    if (keysIn_ >= 0) {
        ::close(keysIn_);
    }
    // waitpid with WNOHANG returns the pid once the helper has exited and been reaped; after two
    // seconds without that it is stopped.
    if (keys_ > 0) {
        // Its input closed, the helper leaves; stopped by its id otherwise.
        if (!waitUntil([this] { return ::waitpid(keys_, nullptr, WNOHANG) == keys_; }, 2s)) {
            stopProcess(keys_);
        }
    }
    // fclose also closes out[0], which fdopen took over.
    if (keysOut_ != nullptr) {
        std::fclose(keysOut_);
    }
}

std::map<std::string, std::string> WaylandDesktop::clientEnvironment() const {
    // sway runs with its folder as XDG_RUNTIME_DIR, and so do the commands
    // its bindings start: the application's lock and hand-off socket must
    // be there for them to find it.
    return {{"WAYLAND_DISPLAY", sway_.waylandDisplay()},
            {"SWAYSOCK", sway_.ipcSocket()},
            {"XDG_RUNTIME_DIR", sway_.folder()}};
}

// One request line goes out and one answer line comes back; the blocking fgets is what makes
// keys() and type() return only after the helper confirms. Any answer other than "ok" is echoed to
// stderr and counts as failure.
bool WaylandDesktop::command(const std::string& line) {
    const std::string sent = line + "\n";
    if (::write(keysIn_, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) {
        return false;
    }
    char answer[512] = {};
    if (std::fgets(answer, sizeof answer, keysOut_) == nullptr) {
        return false;
    }
    if (std::string(answer) != "ok\n") {
        std::fprintf(stderr, "quillo-test-keys: %s", answer);
        return false;
    }
    return true;
}

bool WaylandDesktop::keys(const std::string& combos) {
    return command("key " + combos);
}

bool WaylandDesktop::type(const std::string& text) {
    return command("type " + text);
}

// Nodes without a pid (outputs, workspaces) are skipped; if several focused nodes carry a pid, the
// last one visited wins. A missing or non-string app_id gives an empty string.
std::optional<WaylandDesktop::Window> WaylandDesktop::focusedWindow() const {
    const std::optional<nlohmann::json> tree = treeOf(sway_);
    std::optional<Window> focused;
    if (tree) {
        eachNode(*tree, [&focused](const nlohmann::json& node) {
            if (node.value("focused", false) && node.contains("pid")) {
                const nlohmann::json appId = node.value("app_id", nlohmann::json());
                focused = Window{node.at("pid").get<pid_t>(),
                                 appId.is_string() ? appId.get<std::string>() : std::string()};
            }
        });
    }
    return focused;
}

std::optional<pid_t> WaylandDesktop::focusedPid() const {
    const std::optional<Window> window = focusedWindow();
    return window ? std::optional<pid_t>(window->pid) : std::nullopt;
}

std::string WaylandDesktop::focusedAppId() const {
    const std::optional<Window> window = focusedWindow();
    return window ? window->appId : std::string();
}

std::string WaylandDesktop::windowList() const {
    const std::optional<nlohmann::json> tree = treeOf(sway_);
    std::string list;
    if (tree) {
        eachNode(*tree, [&list](const nlohmann::json& node) {
            if (node.contains("pid")) {
                // dump() prints the app_id as JSON, so a line reads like "\"gedit\" pid 1234
                // focused", and a missing id shows as null.
                list += node.value("app_id", nlohmann::json()).dump() + " pid " +
                        node.at("pid").dump() + (node.value("focused", false) ? " focused" : "") +
                        "\n";
            }
        });
    }
    return list;
}

bool WaylandDesktop::hasWindowOf(pid_t pid) const {
    const std::optional<nlohmann::json> tree = treeOf(sway_);
    bool found = false;
    if (tree) {
        eachNode(*tree, [&found, pid](const nlohmann::json& node) {
            // The short-circuit skips the pid read once a match is found, though the walk still
            // visits every node.
            found = found || (node.contains("pid") && node.at("pid").get<pid_t>() == pid);
        });
    }
    return found;
}

std::optional<std::string> WaylandDesktop::titleOf(pid_t pid) const {
    const std::optional<nlohmann::json> tree = treeOf(sway_);
    std::optional<std::string> title;
    if (tree) {
        eachNode(*tree, [&title, pid](const nlohmann::json& node) {
            // When several nodes of one process have a string name, the last one visited gives the
            // title.
            if (node.contains("pid") && node.at("pid").get<pid_t>() == pid &&
                node.value("name", nlohmann::json()).is_string()) {
                title = node.at("name").get<std::string>();
            }
        });
    }
    return title;
}

std::optional<std::string> WaylandDesktop::readSelection(const std::string& selection) const {
    std::vector<std::string> command{"wl-paste", "--no-newline", "--type",
                                     "text/plain;charset=utf-8"};
    // Any value other than "primary" reads the clipboard.
    if (selection == "primary") {
        command.push_back("--primary");
    }
    const std::optional<SwayServer::Result> result = sway_.runClient(command, {}, 5s);
    if (!result || result->status != 0) {
        return std::nullopt;
    }
    return result->out;
}

std::optional<std::string> WaylandDesktop::centreSquare(int size) const {
    const std::optional<std::string> outputs = sway_.message({"-t", "get_outputs"});
    if (!outputs) {
        return std::nullopt;
    }
    const nlohmann::json parsed = nlohmann::json::parse(*outputs, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array() || parsed.empty()) {
        return std::nullopt;
    }
    // Only the first output is used. With width 1920, height 1080 and size 64: x = (1920-64)/2 =
    // 928, y = (1080-64)/2 = 508, geometry "928,508 64x64".
    const nlohmann::json& rect = parsed.front().at("rect");
    const int x = rect.at("x").get<int>() + (rect.at("width").get<int>() - size) / 2;
    const int y = rect.at("y").get<int>() + (rect.at("height").get<int>() - size) / 2;
    const std::string geometry = std::to_string(x) + "," + std::to_string(y) + " " +
                                 std::to_string(size) + "x" + std::to_string(size);
    return grim({"-g", geometry});
}

std::optional<std::string> WaylandDesktop::grim(const std::vector<std::string>& args) const {
    std::vector<std::string> command{"grim"};
    command.insert(command.end(), args.begin(), args.end());
    // "-" makes grim write the image to stdout, so it comes back in the result's output.
    command.insert(command.end(), {"-t", "ppm", "-"});
    const auto shot = sway_.runClient(command);
    // An empty output counts as failure even when grim exits with 0.
    if (!shot || shot->status != 0 || shot->out.empty()) {
        return std::nullopt;
    }
    return shot->out;
}

std::optional<WaylandDesktop::Screenshot> WaylandDesktop::screenshot() const {
    const std::optional<std::string> ppm = grim({});
    if (!ppm) {
        return std::nullopt;
    }
    // "P6", width, height, the largest value, one whitespace, the pixels.
    std::istringstream header(*ppm);
    std::string magic;
    Screenshot shot;
    int maxValue = 0;
    if (!(header >> magic >> shot.width >> shot.height >> maxValue) || magic != "P6" ||
        maxValue != 255 || shot.width <= 0 || shot.height <= 0) {
        return std::nullopt;
    }
    // After maxValue is read, tellg points at the single whitespace byte; +1 skips it. For
    // "P6\n1280 720\n255\n", tellg is 15 and the pixels start at 16.
    const auto start = static_cast<std::size_t>(header.tellg()) + 1;
    // Casting to size_t before multiplying keeps large sizes from overflowing int: 1280×720 gives
    // 2764800 bytes.
    const auto size = static_cast<std::size_t>(shot.width) * shot.height * 3;
    // Shorter data is rejected; trailing bytes beyond the pixels are ignored.
    if (ppm->size() < start + size) {
        return std::nullopt;
    }
    shot.rgb = ppm->substr(start, size);
    return shot;
}

std::ostream& operator<<(std::ostream& out, const PixelBox& box) {
    return out << box.width << "x" << box.height << "+" << box.x << "+" << box.y;
}

std::optional<PixelBox> changedBox(const WaylandDesktop::Screenshot& before,
                                   const WaylandDesktop::Screenshot& after,
                                   const PixelBox& within) {
    // Screenshots of different sizes cannot be compared pixel by pixel, so the whole box is
    // reported as changed.
    if (before.width != after.width || before.height != after.height) {
        return within;
    }
    // left and top start past the box and right and bottom at -1, so the first differing pixel
    // sets all four; right still below 0 means nothing differed.
    int left = within.x + within.width;
    int top = within.y + within.height;
    int right = -1;
    int bottom = -1;
    // The loops clamp to the image, so any part of `within` that lies off screen is ignored.
    for (int y = std::max(within.y, 0); y < std::min(within.y + within.height, before.height);
         ++y) {
        for (int x = std::max(within.x, 0); x < std::min(within.x + within.width, before.width);
             ++x) {
            // Byte offset of pixel (x, y): for width 1280, pixel (10, 2) starts at (2×1280+10)×3 =
            // 7710.
            const auto at = (static_cast<std::size_t>(y) * before.width + x) * 3;
            if (before.rgb.compare(at, 3, after.rgb, at, 3) != 0) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    if (right < 0) {
        return std::nullopt;
    }
    // Bounds are inclusive, so differing columns 5 through 7 give a width of 3.
    return PixelBox{left, top, right - left + 1, bottom - top + 1};
}
