#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

// A private headless GNOME Shell on Wayland (one 1280x800 virtual monitor, no
// Xwayland) with QuilloAI's Shell extension installed and enabled, in a 0700
// folder of its own that is its HOME, XDG folders and runtime folder, with
// D-Bus buses of its own: a session bus, and a stand-in system bus (an
// allow-all dbus-daemon) without which the shell does not start. Settings go
// to the folder's dconf database, so nothing of the user's is read or written.
class GnomeShell {
public:
    // Whether gnome-shell is installed.
    static bool installed();

    // Installs the extension's files from `extensionBuild` (a build folder of
    // the extension), starts the buses and the shell, and waits until the
    // shell has finished starting, the extension answers on the session bus
    // and the overview the shell opens at start is closed; throws when that
    // does not happen within the start bound.
    explicit GnomeShell(const std::string& extensionBuild);
    ~GnomeShell();
    GnomeShell(const GnomeShell&) = delete;
    GnomeShell& operator=(const GnomeShell&) = delete;

    const std::string& folder() const { return folder_; }
    const std::string& sessionBus() const { return sessionBus_; }
    // An absolute socket path (WAYLAND_DISPLAY accepts one).
    const std::string& waylandDisplay() const { return waylandDisplay_; }
    // The environment of the shell's clients: its buses, its Wayland display
    // and the private folders.
    std::map<std::string, std::string> clientEnvironment() const;

    // Starts a client of this shell with `env` added; its standard output and
    // error go to `output` (a file) or /dev/null. The caller stops it with
    // stopProcess.
    pid_t spawnClient(const std::vector<std::string>& command,
                      const std::map<std::string, std::string>& env = {},
                      const std::string& output = {}) const;

    // Runs a client to its end within `bound`: its exit status, or -1 when it
    // did not end (it is then stopped).
    int runClient(const std::vector<std::string>& command,
                  std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

private:
    void startBus(const std::string& name, const std::vector<std::string>& command, pid_t& pid,
                  std::string& address);
    void configure(const std::string& extensionBuild);
    void waitUntilReady();
    std::string logTail() const;

    std::string folder_;
    std::string sessionBus_;
    std::string systemBus_;
    std::string waylandDisplay_;
    pid_t systemBusPid_ = -1;
    pid_t sessionBusPid_ = -1;
    pid_t shell_ = -1;
};
