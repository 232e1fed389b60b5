/*
 * Brings up the test desktop and acts on it through command-line X tools. The constructor starts
 * the X server with a 1280x1024 24-bit screen, then the window manager, then connects an X client
 * and starts trayer, and waits until the tray selection has an owner. The destructor drops trayer,
 * then the client, before the server member goes. The user's input, selection reads and
 * screenshots each run a short-lived child process with DISPLAY set to this server, and success is
 * judged by its exit status.
 */
#include "e2e/desktop.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;

Desktop::Desktop() : server_({"-screen", "0", "1280x1024x24"}) {
    server_.startWindowManager();
    client_ = std::make_unique<XClient>(server_.display());
    trayer_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                 "request", "--height", "24"},
        std::map<std::string, std::string>{{"DISPLAY", server_.display()}});
    // Trayer counts as ready once some client owns the tray selection of screen 0, so tests that
    // follow start with a tray host present; after 20 seconds without an owner the constructor
    // throws.
    if (!waitUntil([this] { return client_->selectionOwner("_NET_SYSTEM_TRAY_S0") != XCB_NONE; },
                   20s)) {
        throw std::runtime_error("trayer did not take the tray selection");
    }
}

Desktop::~Desktop() {
    // Explicit order: trayer stops and the client disconnects while the X server, a member
    // destroyed after this body, is still running.
    trayer_.reset();
    client_.reset();
}

bool Desktop::xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> command{"xdotool"};
    command.insert(command.end(), args.begin(), args.end());
    ChildProcess process(command, {{"DISPLAY", display()}});
    // Only exit status 0 counts as success.
    return process.waitForExit(10s) == 0;
}

bool Desktop::pressHotkey(const std::string& combo) {
    // Two separate xdotool runs, so all keys go down, then all come up; if the keydown run fails,
    // the keyup run is skipped by the short-circuit.
    return xdotool({"keydown", combo}) && xdotool({"keyup", combo});
}

bool Desktop::tripleClick(int x, int y) {
    return xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "--repeat", "3",
                    "--delay", "80", "1"});
}

std::optional<std::string> Desktop::readSelection(const std::string& selection) {
    // Any name other than "CLIPBOARD", "PRIMARY" included, reads the primary selection.
    const std::string name = selection == "CLIPBOARD" ? "clipboard" : "primary";
    ChildProcess xclip({"xclip", "-out", "-selection", name, "-target", "UTF8_STRING"},
                       {{"DISPLAY", display()}}, ChildProcess::Output::Capture);
    // A nonzero xclip exit gives nullopt, which keeps a failed read apart from an empty text.
    if (xclip.waitForExit(10s) != 0) {
        return std::nullopt;
    }
    return xclip.text();
}

void Desktop::screenshot(const std::string& name) {
    capture(name, "root");
}

void Desktop::screenshotWindow(const std::string& name, std::uint32_t window) {
    capture(name, std::to_string(window));
}

void Desktop::capture(const std::string& name, const std::string& window) {
    const char* configured = std::getenv("QUILLOAI_E2E_SHOTS");
    // The environment variable wins over the built-in folder; a creation error lands in `error`
    // and is ignored, so import then fails and the failure is reported.
    const std::filesystem::path folder = configured ? configured : QUILLOAI_E2E_SHOTS_DEFAULT;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const std::string file = (folder / (name + ".png")).string();
    ChildProcess import({"import", "-window", window, file}, {{"DISPLAY", display()}});
    if (import.waitForExit(20s) != 0) {
        std::cerr << "screenshot " << file << " failed\n";
    }
}
