/*
 * Starts a headless GNOME Shell session inside a private temporary folder: two bus daemons, an
 * extension copied into the session's data folder, settings applied, then the shell itself. Every
 * client runs with an environment that points at that folder, those buses and the shell's display.
 * The constructor takes these steps in order because each needs what the one before produced: the
 * bus addresses go into clientEnvironment, which the settings and the shell both use. Ready means
 * the startup log line, an answer from the extension and a closed overview. On any failure it
 * stops what it started, deletes the folder and rethrows; the destructor does the same cleanup.
 */
#include "support/gnome_shell.h"

#include "support/process_io.h"
#include "support/sway_server.h"
#include "support/wait_until.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// Bounds the shell's start and the closing of its overview, each separately.
constexpr auto kStartBound = std::chrono::seconds(60);
constexpr const char* kUuid = "quilloai@quillo.ai";
constexpr const char* kDisplayName = "quillo-gnome";

// A system bus that lets everyone do everything: the shell only needs one
// to be there (logind, accounts and the like are simply absent from it).
constexpr const char* kSystemBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

// What the shell is told before it starts: the extension enabled, nothing
// asked of a first-time user, no animations, no lock, no idling.
const std::vector<std::vector<std::string>> kSettings = {
    {"org.gnome.shell", "disable-user-extensions", "false"},
    {"org.gnome.shell", "enabled-extensions", std::string("['") + kUuid + "']"},
    {"org.gnome.shell", "welcome-dialog-last-shown-version", "'999'"},
    {"org.gnome.desktop.interface", "enable-animations", "false"},
    {"org.gnome.desktop.screensaver", "lock-enabled", "false"},
    {"org.gnome.desktop.session", "idle-delay", "uint32 0"},
};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// waitpid with WNOHANG returns 0 while the child lives; once the child has exited this call reaps
// it, and later calls fail, so the process still counts as not running.
bool running(pid_t pid) {
    return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0;
}

}  // namespace

// Looks for an executable gnome-shell in each PATH folder, skipping empty entries; with PATH unset
// only /usr/bin is checked.
bool GnomeShell::installed() {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (!folder.empty() && ::access((folder + "/gnome-shell").c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

GnomeShell::GnomeShell(const std::string& extensionBuild) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An empty XDG_RUNTIME_DIR counts as unset; mkdtemp replaces the X's in place, so pattern then
    // holds the new folder's path.
    std::string pattern =
        std::string(runtime && *runtime ? runtime : "/tmp") + "/quillo-gnome-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("cannot create the shell's folder");
    }
    folder_ = pattern;
    try {
        for (const char* sub : {"home", "config", "data", "cache", "runtime"}) {
            fs::create_directory(folder_ + "/" + sub);
        }
        ::chmod((folder_ + "/runtime").c_str(), 0700);
        waylandDisplay_ = folder_ + "/runtime/" + kDisplayName;

        std::string config = kSystemBusConfig;
        // 8 is the length of the @SOCKET@ placeholder, which becomes the socket path inside the
        // folder.
        config.replace(config.find("@SOCKET@"), 8, folder_ + "/system_bus_socket");
        std::ofstream(folder_ + "/system-bus.conf") << config;
        // The system bus starts first, then the session bus; both addresses must be set before
        // configure, since gsettings runs with clientEnvironment.
        startBus("system",
                 {"dbus-daemon", "--config-file=" + folder_ + "/system-bus.conf", "--nofork",
                  "--print-address=1"},
                 systemBusPid_, systemBus_);
        startBus("session", {"dbus-daemon", "--session", "--nofork", "--print-address=1"},
                 sessionBusPid_, sessionBus_);
        configure(extensionBuild);

        // The shell's output goes to shell.log, which waitUntilReady and logTail read.
        shell_ = spawnInGroup({"gnome-shell", "--headless", "--wayland", "--no-x11",
                               "--virtual-monitor", "1280x800", "--wayland-display", kDisplayName},
                              clientEnvironment(), folder_ + "/shell.log");
        waitUntilReady();
    } catch (...) {
        // A throwing constructor runs no destructor, so the same cleanup as the destructor's
        // happens here.
        stopProcess(shell_);
        stopProcess(sessionBusPid_);
        stopProcess(systemBusPid_);
        std::error_code error;
        fs::remove_all(folder_, error);
        throw;
    }
}

GnomeShell::~GnomeShell() {
    stopProcess(shell_);
    stopProcess(sessionBusPid_);
    stopProcess(systemBusPid_);
    std::error_code error;
    fs::remove_all(folder_, error);
}

void GnomeShell::startBus(const std::string& name, const std::vector<std::string>& command,
                          pid_t& pid, std::string& address) {
    // The daemon prints its address on standard output, which goes to this file.
    const std::string file = folder_ + "/" + name + "-bus.address";
    pid = spawnInGroup(command, clientEnvironment(), file);
    const bool ready = waitUntil([&] {
        // The address is a line of its own among what the daemon says.
        std::istringstream lines(readFile(file));
        std::string line;
        while (std::getline(lines, line)) {
            // A line counts only when a newline follows it, i.e. the stream has not hit eof, so a
            // partly written address is never taken.
            if (line.rfind("unix:", 0) == 0 && !lines.eof()) {
                address = line;
                return true;
            }
        }
        // A daemon that has exited also ends the wait, with address still empty, which then throws
        // below.
        return !running(pid);
    });
    if (!ready || address.empty()) {
        throw std::runtime_error(command[0] + " did not start: " + readFile(file));
    }
}

void GnomeShell::configure(const std::string& extensionBuild) {
    const fs::path target = fs::path(folder_) / "data/gnome-shell/extensions" / kUuid;
    fs::create_directories(target);
    // Only top-level entries are copied; copy_file throws on a subfolder or an existing target.
    for (const auto& entry : fs::directory_iterator(extensionBuild)) {
        fs::copy_file(entry.path(), target / entry.path().filename());
    }
    for (const auto& setting : kSettings) {
        std::vector<std::string> command{"gsettings", "set"};
        command.insert(command.end(), setting.begin(), setting.end());
        // Each entry supplies schema, key and value for gsettings set; a nonzero exit, or -1 from
        // a timeout, aborts the start.
        if (runClient(command) != 0) {
            throw std::runtime_error("gsettings set " + setting[0] + " " + setting[1] + " failed");
        }
    }
}

// Ready: the shell has logged the end of its start ("startup-complete"), the
// extension answers, and the overview the start opened is closed (no window
// gets the focus while it is open).
void GnomeShell::waitUntilReady() {
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(kStartBound);
    // The extension counts as answering when its Version property can be read on the session bus.
    const std::string extension = "--dest=ai.quillo.QuilloAI.Shell";
    const std::vector<std::string> version{"dbus-send",
                                           "--session",
                                           "--print-reply",
                                           extension,
                                           "/ai/quillo/QuilloAI/Shell",
                                           "org.freedesktop.DBus.Properties.Get",
                                           "string:ai.quillo.QuilloAI.Shell1",
                                           "string:Version"};
    const bool started = waitUntil(
        [&] {
            // Returning true ends the wait early; the running check below then turns it into a
            // failure.
            if (!running(shell_)) {
                return true;  // gone: fails below
            }
            return readFile(folder_ + "/shell.log").find("GNOME Shell started at") !=
                       std::string::npos &&
                   runClient(version, std::chrono::seconds(5)) == 0;
        },
        bound);
    if (!started || !running(shell_)) {
        throw std::runtime_error("gnome-shell did not start with the extension: " + logTail());
    }
    const std::vector<std::string> property{"dbus-send",        "--session",
                                            "--print-reply",    "--dest=org.gnome.Shell",
                                            "/org/gnome/Shell", "org.freedesktop.DBus.Properties."};
    // Both calls share the Properties prefix: Set asks the shell to close its overview, Get reads
    // whether it is still open.
    auto overview = property;
    overview.back() += "Set";
    overview.insert(overview.end(),
                    {"string:org.gnome.Shell", "string:OverviewActive", "variant:boolean:false"});
    auto shown = property;
    shown.back() += "Get";
    shown.insert(shown.end(), {"string:org.gnome.Shell", "string:OverviewActive"});
    const std::string answer = folder_ + "/overview";
    const bool closed = waitUntil(
        [&] {
            if (runClient(overview, std::chrono::seconds(5)) != 0) {
                return false;
            }
            // The Get reply is written to the answer file, whose text is then checked for boolean
            // false.
            const pid_t pid = spawnClient(shown, {}, answer);
            int status = -1;
            // If the client is never reaped, status stays -1 and this try counts as failed.
            waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
            return status == 0 && readFile(answer).find("boolean false") != std::string::npos;
        },
        bound);
    if (!closed) {
        throw std::runtime_error("the shell's overview did not close: " + logTail());
    }
}

std::string GnomeShell::logTail() const {
    std::string tail = readFile(folder_ + "/shell.log");
    // Keeps only the last 3000 characters so error messages stay short.
    return tail.size() > 3000 ? tail.substr(tail.size() - 3000) : tail;
}

// Every spawned process gets these variables; an empty DISPLAY and the wayland backends keep
// toolkits from reaching an X server.
std::map<std::string, std::string> GnomeShell::clientEnvironment() const {
    return {{"HOME", folder_ + "/home"},
            {"XDG_CONFIG_HOME", folder_ + "/config"},
            {"XDG_DATA_HOME", folder_ + "/data"},
            {"XDG_CACHE_HOME", folder_ + "/cache"},
            {"XDG_RUNTIME_DIR", folder_ + "/runtime"},
            {"DBUS_SESSION_BUS_ADDRESS", sessionBus_},
            {"DBUS_SYSTEM_BUS_ADDRESS", systemBus_},
            {"WAYLAND_DISPLAY", waylandDisplay_},
            {"GDK_BACKEND", "wayland"},
            {"QT_QPA_PLATFORM", "wayland"},
            {"DISPLAY", ""},
            {"XDG_SESSION_TYPE", "wayland"},
            {"XDG_CURRENT_DESKTOP", "GNOME"}};
}

pid_t GnomeShell::spawnClient(const std::vector<std::string>& command,
                              const std::map<std::string, std::string>& env,
                              const std::string& output) const {
    // Entries in env override the shared environment by name.
    auto all = clientEnvironment();
    for (const auto& [name, value] : env) {
        all[name] = value;
    }
    return spawnInGroup(command, all, output);
}

int GnomeShell::runClient(const std::vector<std::string>& command,
                          std::chrono::milliseconds bound) const {
    pid_t pid = spawnClient(command);
    int status = 0;
    // On timeout the client is stopped and -1 returned, the same value as for a client killed by a
    // signal.
    if (!waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, bound)) {
        stopProcess(pid);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
