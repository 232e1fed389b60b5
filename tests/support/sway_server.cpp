/*
 * Starts a private headless sway in a fresh folder and makes it usable through the two sockets it
 * creates there. The constructor writes a config, launches sway with XDG_RUNTIME_DIR pointed at
 * that folder, then polls until both sockets exist and swaymsg gets a version answer; only after
 * that are waylandDisplay_ and ipcSocket_ meaningful. message, spawnClient and runClient all hand
 * those two paths to child processes, so they need a finished constructor. stopProcess and the
 * folder's removal undo the start, both on a failed start and in the destructor.
 */
#include "support/sway_server.h"

#include "support/process_io.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

// Passed through waitUntil, which scales it by the test time scale.
constexpr auto kStartBound = std::chrono::seconds(20);

// Returns the first socket in `folder` whose name has the IPC or Wayland prefix; a folder that
// cannot be read, or one with no match yet, gives nullopt, and the caller polls again.
std::optional<std::string> socketIn(const std::string& folder, bool ipc) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_socket(error)) {
            continue;
        }
        // rfind with position 0 is a starts-with test.
        if (ipc ? name.rfind("sway-ipc.", 0) == 0 : name.rfind("wayland-", 0) == 0) {
            return entry.path().string();
        }
    }
    return std::nullopt;
}

}  // namespace

// kill with -pid signals the process group whose id is pid, and the second kill reaches the
// process itself even when no such group exists; waitpid reaps it, and resetting to -1 makes later
// calls do nothing.
void stopProcess(pid_t& pid) {
    if (pid > 0) {
        ::kill(-pid, SIGTERM);
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

SwayServer::SwayServer(const std::string& extraConfig) {
    // An unset or empty XDG_RUNTIME_DIR falls back to /tmp.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string pattern =
        std::string(runtime && *runtime ? runtime : "/tmp") + "/quillo-sway-XXXXXX";
    // mkdtemp fills in the X's in place and creates the folder with mode 0700.
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("cannot create the compositor's folder");
    }
    folder_ = pattern;
    const std::string config = folder_ + "/config";
    {
        // The inner scope closes the stream, so the file is complete before sway reads it.
        std::ofstream out(config);
        // No Xwayland, one 1280x720 output; otherwise sway's defaults.
        out << "xwayland disable\n"
               "output HEADLESS-1 resolution 1280x720\n"
            << extraConfig << "\n";
    }
    // XDG_RUNTIME_DIR is the new folder, so sway puts its sockets where socketIn looks, and the
    // three display variables are blanked so values from the test's own environment do not reach
    // sway; its log is read back if the start fails.
    sway_ = spawnInGroup({"sway", "--config", config},
                         {{"XDG_RUNTIME_DIR", folder_},
                          {"WLR_BACKENDS", "headless"},
                          {"WLR_LIBINPUT_NO_DEVICES", "1"},
                          {"WLR_RENDERER", "pixman"},
                          {"WAYLAND_DISPLAY", ""},
                          {"DISPLAY", ""},
                          {"SWAYSOCK", ""}},
                         folder_ + "/sway.log");

    const bool ready = waitUntil(
        [&] {
            // A sway that has already exited is reaped here, and sway_ becomes -1; returning true
            // ends the wait, and the check after the loop treats sway_ < 0 as failure.
            if (::waitpid(sway_, nullptr, WNOHANG) == sway_) {
                sway_ = -1;
                return true;  // gone: fails below
            }
            const auto wayland = socketIn(folder_, false);
            const auto ipc = socketIn(folder_, true);
            if (!wayland || !ipc) {
                return false;
            }
            // These are set before calling message, which reads ipcSocket_.
            waylandDisplay_ = *wayland;
            ipcSocket_ = *ipc;
            // A socket can exist before sway answers on it, so the wait only ends when the reply
            // contains a "major" field.
            const auto version = message({"-t", "get_version"}, std::chrono::seconds(2));
            return version && version->find("\"major\"") != std::string::npos;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kStartBound));
    if (!ready || sway_ < 0) {
        std::ifstream log(folder_ + "/sway.log");
        std::string tail((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        // Only the last 2000 characters go into the exception; for example, a 5000-byte log is cut
        // to its characters from offset 3000 on.
        if (tail.size() > 2000) {
            tail = tail.substr(tail.size() - 2000);
        }
        stopProcess(sway_);
        std::error_code error;
        // The error_code overload keeps a failed removal from throwing while this exception is
        // being raised.
        std::filesystem::remove_all(folder_, error);
        throw std::runtime_error("sway did not start: " + tail);
    }
}

SwayServer::~SwayServer() {
    stopProcess(sway_);
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
}

std::optional<std::string> SwayServer::message(const std::vector<std::string>& args,
                                               std::chrono::milliseconds bound) const {
    std::vector<std::string> command{"swaymsg", "-s", ipcSocket_};
    command.insert(command.end(), args.begin(), args.end());
    // nullopt covers both a timeout and a nonzero exit status of swaymsg.
    const auto result = runClient(command, {}, bound);
    if (!result || result->status != 0) {
        return std::nullopt;
    }
    return result->out;
}

pid_t SwayServer::spawnClient(const std::vector<std::string>& command,
                              const std::map<std::string, std::string>& env,
                              const std::string& output) const {
    std::map<std::string, std::string> all{
        {"WAYLAND_DISPLAY", waylandDisplay_}, {"SWAYSOCK", ipcSocket_}, {"DISPLAY", ""}};
    // Caller entries override the defaults; for example, {"DISPLAY", ":5"} replaces the blank
    // DISPLAY.
    for (const auto& [name, value] : env) {
        all[name] = value;
    }
    return spawnInGroup(command, all, output);
}

std::optional<SwayServer::Result> SwayServer::runClient(const std::vector<std::string>& command,
                                                        const std::string& input,
                                                        std::chrono::milliseconds bound) const {
    int in[2];
    int out[2];
    // O_CLOEXEC keeps these descriptors from being inherited by programs exec'd later.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // The parent then closes its copies of the child's pipe ends; otherwise out[0] would never
    // reach end of file, and the child would never see the end of its input.
    pid_t pid = spawnInGroup(
        command, {{"WAYLAND_DISPLAY", waylandDisplay_}, {"SWAYSOCK", ipcSocket_}, {"DISPLAY", ""}},
        {}, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    // Small inputs fit the pipe; the write end closes so the client sees the end.
    if (!input.empty()) {
        [[maybe_unused]] const ssize_t n = ::write(in[1], input.data(), input.size());
    }
    ::close(in[1]);

    Result result;
    // The predicate is never satisfied, so only the end of the output or the bound ends the read.
    const PipeReading reading = readPipe(out[0], bound, [](const std::string&) { return false; });
    result.out = reading.text;
    const bool open = !reading.ended;
    ::close(out[0]);
    // If the output is still open at the bound, the client is stopped, and what it printed is
    // discarded.
    if (open) {
        stopProcess(pid);
        return std::nullopt;
    }
    // The output ended: the client is finishing (a client that forked a server
    // of its own, as wl-copy does, has handed its output on and left).
    int status = 0;
    // This is a second wait, with its own bound, so a call can take up to twice `bound` (each
    // scaled).
    if (!waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, bound)) {
        stopProcess(pid);
        return std::nullopt;
    }
    // A client ended by a signal reports -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
