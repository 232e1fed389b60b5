#pragma once

#include "e2e/child_process.h"

#include <sys/types.h>
#include <xcb/xcb.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// An application the user works in, with a document: a text editor, a
// browser page with a text area, or a terminal whose foreground program
// reads what is typed. The document starts as a text of lines; line 2 is
// the one the user selects and transforms.
class Target {
public:
    virtual ~Target();
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    const std::string& name() const { return name_; }
    // The application's top-level window; XCB_NONE when it never showed one.
    xcb_window_t window() const { return window_; }
    ChildProcess& process() { return *process_; }
    // The process that owns the window, reads the keys and pastes.
    pid_t pid() const { return process_->pid(); }

    // Waits until the window is the active one and holds the focus.
    virtual bool waitForFocus(std::chrono::milliseconds bound = std::chrono::seconds(10));
    // Makes the window the active one (as a pager or a click does) and waits for the focus.
    bool activate();

    // Selects line `number` (from 1) as the user does: with the keyboard in
    // an editor or a page, with a triple click in a terminal.
    virtual void selectLine(int number) = 0;
    // Waits until the selection (PRIMARY) holds `text`; a terminal's line
    // selection may carry its line break.
    bool waitForSelection(const std::string& text,
                          std::chrono::milliseconds bound = std::chrono::seconds(5));

    // The document as it is now.
    virtual std::string contents() = 0;
    // Reads the document until it is `expected` or `bound` passed; the last reading.
    std::string waitForContents(const std::string& expected,
                                std::chrono::milliseconds bound = std::chrono::seconds(10));

    // Terminals paste into a program's input; the others replace the selection.
    virtual bool isTerminal() const { return false; }
    // The document `before` once `answer` replaced the text that selectLine(2)
    // selects (a terminal: once its program has read `answer`).
    virtual std::string withAnswer(const std::string& before, const std::string& answer) const;
    // The text selectLine(2) selects in the document `before`.
    virtual std::string selectedLine(const std::string& before) const;
    // Whether `after` is `before` untouched, or with the selected line
    // replaced by an exact beginning of `answer`: nothing lost inside,
    // doubled or put elsewhere.
    bool isUntouchedOrPrefix(const std::string& before, const std::string& after,
                             const std::string& answer) const;
    // How a user pastes here: the selection the paste reads ("CLIPBOARD",
    // or "PRIMARY" in xterm) and the keystroke (xdotool's name).
    virtual std::string pasteSelection() const { return "CLIPBOARD"; }
    virtual std::string pasteKey() const { return "ctrl+v"; }
    // Whether the application (and a terminal's foreground program) still runs.
    virtual bool stillRunning();

    // SIGSTOP / SIGCONT to the application's process.
    bool stop();
    bool resume();

    // What the application wrote, for a failure report.
    std::vector<std::string> output() const { return process_->lines(); }

protected:
    Target(std::string name, std::string text);
    // Starts `command` and waits for its viewable window of class `wmClass` and its pid.
    bool start(const std::vector<std::string>& command,
               const std::map<std::string, std::string>& environment, const std::string& wmClass,
               std::chrono::milliseconds bound = std::chrono::seconds(30));

    std::string name_;
    std::string text_;  // the document as it started
    std::unique_ptr<ChildProcess> process_;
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
