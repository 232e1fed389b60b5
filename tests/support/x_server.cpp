/*
 * Starts Xvfb with a -displayfd pipe, reads the display number it writes there, and polls with XCB
 * until a connection succeeds. startWindowManager then launches openbox and waits for the
 * _NET_SUPPORTING_WM_CHECK property on the root window. Every child goes through spawn, a fork
 * followed by execInChild with DISPLAY set when one is given. The destructor stops the window
 * manager before the server.
 */
#include "support/x_server.h"

#include "support/process_io.h"
#include "support/wait_until.h"

#include <xcb/xcb.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace {

constexpr std::chrono::milliseconds kStartTimeout = std::chrono::seconds(20);

// Children write to /dev/null unless keepFd is 1 or 2, because redirecting would then overwrite
// the descriptor that must survive; an empty display adds no DISPLAY entry.
pid_t spawn(const std::vector<std::string>& command, const std::string& display, int keepFd = -1) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Quiet children: only the test's own output matters.
        if (keepFd != 1 && keepFd != 2) {
            const int devNull = ::open("/dev/null", O_WRONLY);
            ::dup2(devNull, 1);
            ::dup2(devNull, 2);
        }
        execInChild(command, display.empty()
                                 ? std::map<std::string, std::string>{}
                                 : std::map<std::string, std::string>{{"DISPLAY", display}});
    }
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    return pid;
}

// Unlike stopProcess, this signals only the process itself, not its group.
void stop(pid_t& pid) {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

Connection connectTo(const std::string& display) {
    // xcb_connect returns a connection object even on failure, so success is judged by
    // xcb_connection_has_error; returning nullptr still disconnects it through Disconnect.
    Connection c(xcb_connect(display.c_str(), nullptr));
    if (xcb_connection_has_error(c.get())) {
        return nullptr;
    }
    return c;
}

// The window manager's check window, once it has set one.
bool windowManagerRunning(xcb_connection_t* c) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const char name[] = "_NET_SUPPORTING_WM_CHECK";
    // only_if_exists is 0, so the atom is created if it is missing instead of failing.
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
    if (!atom) {
        return false;
    }
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
    std::free(atom);
    // One WINDOW value is 4 bytes, so length 4 means a check window is set.
    const bool present = reply && xcb_get_property_value_length(reply) == 4;
    std::free(reply);
    return present;
}

}  // namespace

XServer::XServer(const std::vector<std::string>& extraArgs) {
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // -displayfd makes Xvfb write its display number and a newline to fds[1]; that descriptor is
    // created without close-on-exec, so Xvfb inherits it.
    std::vector<std::string> command{"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                     "-nolisten", "tcp",        "-noreset"};
    command.insert(command.end(), extraArgs.begin(), extraArgs.end());
    // The parent closes its write end so the read below ends if Xvfb exits without writing.
    server_ = spawn(command, "", fds[1]);
    ::close(fds[1]);

    // Xvfb writes its display number once it listens.
    const auto wholeLine = [](const std::string& text) {
        return !text.empty() && text.back() == '\n';
    };
    std::string number = readPipe(fds[0], kStartTimeout, wholeLine).text;
    ::close(fds[0]);
    // Without a complete line, Xvfb did not start listening within the timeout.
    if (number.empty() || number.back() != '\n') {
        stop(server_);
        throw std::runtime_error("Xvfb did not start");
    }
    number.pop_back();
    display_ = ":" + number;
    if (!waitUntil([this] { return connectTo(display_) != nullptr; }, kStartTimeout)) {
        stop(server_);
        throw std::runtime_error("Xvfb does not answer");
    }
}

XServer::~XServer() {
    // The window manager is stopped before the server it runs on.
    stop(windowManager_);
    stop(server_);
}

void XServer::startWindowManager() {
    windowManager_ = spawn({"openbox", "--sm-disable"}, display_);
    const Connection c = connectTo(display_);
    // The connection is opened only once, so if it failed, the condition stays false until the
    // timeout; on failure windowManager_ stays set, and the destructor stops it.
    if (!waitUntil([&] { return c && windowManagerRunning(c.get()); }, kStartTimeout)) {
        throw std::runtime_error("openbox did not start");
    }
}

// This waits without a bound; a command ended by a signal returns -1.
int runOnDisplay(const std::string& display, const std::vector<std::string>& command) {
    pid_t pid = spawn(command, display);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
