#pragma once

#include "e2e/child_process.h"
#include "e2e/document_target.h"

#include <sys/types.h>
#include <xcb/xcb.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// An application the user works in on the X11 desktop: a text editor, a
// browser page with a text area, or a terminal whose foreground program
// reads what is typed.
class Target : public DocumentTarget {
public:
    // The application's top-level window; XCB_NONE when it never showed one.
    xcb_window_t window() const { return window_; }
    ChildProcess& process() { return *process_; }

    // Waits until the window is the active one and holds the focus.
    bool waitForFocus(std::chrono::milliseconds bound = std::chrono::seconds(10)) override;
    // Makes the window the active one (as a pager or a click does) and waits for the focus.
    bool activate();

    // Selects line `number` (from 1) as the user does: with the keyboard in
    // an editor or a page, with a triple click in a terminal.
    virtual void selectLine(int number) = 0;
    // Waits until the selection (PRIMARY) holds `text`; a terminal's line
    // selection may carry its line break.
    bool waitForSelection(const std::string& text,
                          std::chrono::milliseconds bound = std::chrono::seconds(5));

    // How a user pastes here: the selection the paste reads ("CLIPBOARD",
    // or "PRIMARY" in xterm) and the keystroke (xdotool's name).
    virtual std::string pasteSelection() const { return "CLIPBOARD"; }
    virtual std::string pasteKey() const { return "ctrl+v"; }

    // SIGSTOP / SIGCONT to the application's process.
    bool stop();
    bool resume();

protected:
    Target(std::string name, std::string text);
    // Starts `command` and waits for its viewable window of class `wmClass` and its pid.
    bool start(const std::vector<std::string>& command,
               const std::map<std::string, std::string>& environment, const std::string& wmClass,
               std::chrono::milliseconds bound = std::chrono::seconds(30));

    xcb_window_t window_ = XCB_NONE;
};

// Where and how a target runs: a folder of its own for its files and
// profile, and the environment of the test's private session.
struct TargetContext {
    std::filesystem::path folder;
    std::map<std::string, std::string> environment;
};

// Every target the tests know, in table order.
const std::vector<std::string>& allTargetNames();
// Whether the target's program is installed on this machine.
bool isTargetInstalled(const std::string& name);
// Whether the tests should run it: QUILLOAI_E2E_TARGETS lists the chosen
// ones (comma separated, or "all"); by default the editors mousepad and gedit,
// Chromium, xterm and xfce4-terminal.
bool isTargetChosen(const std::string& name);
// Starts target `name` with `text` as its document; check window() for success.
std::unique_ptr<Target> startTarget(const std::string& name, const std::string& text,
                                    const TargetContext& context);
