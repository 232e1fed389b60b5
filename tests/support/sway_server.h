#pragma once

#include "support/wait_until.h"

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A private headless sway (wlroots' headless back end, no input devices, the
// pixman renderer), in a 0700 folder of its own under $XDG_RUNTIME_DIR that
// holds its Wayland socket, its IPC socket and the configuration the test
// gives it. Clients reach it through `waylandDisplay()`, an absolute socket
// path (WAYLAND_DISPLAY accepts one), so several servers never mix. sway
// refuses to run as root: tests run through scripts/as-test-user.sh.
class SwayServer {
public:
    // Starts sway with a minimal configuration plus `extraConfig` lines and
    // waits until its socket exists and `swaymsg -t get_version` answers;
    // throws when it does not within the start bound.
    explicit SwayServer(const std::string& extraConfig = {});
    ~SwayServer();
    SwayServer(const SwayServer&) = delete;
    SwayServer& operator=(const SwayServer&) = delete;

    const std::string& waylandDisplay() const { return waylandDisplay_; }
    const std::string& ipcSocket() const { return ipcSocket_; }
    const std::string& folder() const { return folder_; }

    // Runs `swaymsg -s <ipc> args...`; its standard output, or nothing when it
    // failed or did not finish within `bound`.
    std::optional<std::string> message(
        const std::vector<std::string>& args,
        std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

    // Starts a client of this server (WAYLAND_DISPLAY set, DISPLAY unset) with
    // `env` added; its standard output and error go to /dev/null unless
    // `output` names a file. The caller stops it with stopProcess.
    pid_t spawnClient(const std::vector<std::string>& command,
                      const std::map<std::string, std::string>& env = {},
                      const std::string& output = {}) const;

    // Runs a client to its end, feeding it `input` on its standard input,
    // within `bound`; its exit status and standard output. A client still
    // running at the bound is stopped and answers nothing.
    struct Result {
        int status = -1;
        std::string out;
    };
    std::optional<Result> runClient(
        const std::vector<std::string>& command, const std::string& input = {},
        std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

private:
    std::string folder_;
    std::string waylandDisplay_;
    std::string ipcSocket_;
    pid_t sway_ = -1;
};

// Stops a process this test started, by its id, and reaps it.
void stopProcess(pid_t& pid);
