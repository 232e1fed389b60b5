#pragma once

#include "e2e/child_process.h"
#include "e2e/document_target.h"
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
class WaylandTarget : public DocumentTarget {
public:
    // The process that shows the window.
    pid_t pid() const override { return windowPid_ > 0 ? windowPid_ : process_->pid(); }
    // Whether the window showed and the program is ready for keys.
    bool started() const { return started_; }

    // Waits until sway gives this window the keyboard focus.
    bool waitForFocus(std::chrono::milliseconds bound = std::chrono::seconds(10)) override;
    // Selects line 2 with the keyboard as a user does; true when the keys went out.
    virtual bool selectSecondLine();
    // What the application itself says is selected, for failure reports.
    virtual std::string ownSelection() { return {}; }

protected:
    WaylandTarget(std::string name, std::string text, WaylandDesktop& desktop)
        : DocumentTarget(std::move(name), std::move(text)), desktop_(desktop) {}

    WaylandDesktop& desktop_;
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
