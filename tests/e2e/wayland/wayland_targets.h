#pragma once

#include "e2e/child_process.h"
#include "e2e/wayland/wayland_desktop.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

// An application on the Wayland desktop the user works in, with a document
// of lines; line 2 is the one the user selects (with the keyboard) and
// transforms. "qt-text": a Qt 6 editor of the tests' own, native Wayland;
// "gedit": the GTK 3 editor, native Wayland, its document a file read back
// after a save with the keys; "foot": the terminal, its foreground program
// (cat) reading what is typed.
class WaylandTarget {
public:
    virtual ~WaylandTarget();
    WaylandTarget(const WaylandTarget&) = delete;
    WaylandTarget& operator=(const WaylandTarget&) = delete;

    const std::string& name() const { return name_; }
    // The process that shows the window.
    pid_t pid() const { return windowPid_ > 0 ? windowPid_ : process_->pid(); }
    // Whether the window showed and the program is ready for keys.
    bool started() const { return started_; }

    // Waits until sway gives this window the keyboard focus.
    bool waitForFocus(std::chrono::milliseconds bound = std::chrono::seconds(10));
    // Selects line 2 with the keyboard as a user does; true when the keys went out.
    virtual bool selectSecondLine();
    // What the application itself says is selected, for failure reports.
    virtual std::string ownSelection() { return {}; }

    // The document as it is now.
    virtual std::string contents() = 0;
    // Reads the document until it is `expected` or `bound` passed; the last reading.
    std::string waitForContents(const std::string& expected,
                                std::chrono::milliseconds bound = std::chrono::seconds(10));
    virtual bool isTerminal() const { return false; }
    // The document `before` once `answer` replaced line 2 (a terminal: once
    // its program has read `answer`).
    virtual std::string withAnswer(const std::string& before, const std::string& answer) const;
    // The text selectSecondLine() selects in the document `before`.
    virtual std::string selectedLine(const std::string& before) const;
    // Whether the application (and a terminal's program) still runs.
    virtual bool stillRunning() { return process_->running(); }
    std::vector<std::string> output() const { return process_->lines(); }

protected:
    WaylandTarget(std::string name, std::string text, WaylandDesktop& desktop)
        : name_(std::move(name)), text_(std::move(text)), desktop_(desktop) {}

    std::string name_;
    std::string text_;
    WaylandDesktop& desktop_;
    std::unique_ptr<ChildProcess> process_;
    // The window's process when it is not the one started (a program run
    // inside a D-Bus session of its own).
    pid_t windowPid_ = -1;
    bool started_ = false;
};

// Where a target runs: its own folder, and the environment of the test's session.
struct WaylandTargetContext {
    std::filesystem::path folder;
    std::map<std::string, std::string> environment;
    std::string textTarget;  // the path of quillo-text-target
};

// Every target, in table order: the cases run on each.
const std::vector<std::string>& waylandTargetNames();
// One of those; check started().
std::unique_ptr<WaylandTarget> startWaylandTarget(const std::string& name, const std::string& text,
                                                  const WaylandTargetContext& context,
                                                  WaylandDesktop& desktop);
