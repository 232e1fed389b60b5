#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A private X server (Xvfb) on a display number it picks itself, and the
// window manager (openbox) on it. Both are stopped when the object goes away.
class XServer {
public:
    // Starts Xvfb with `extraArgs` and waits until it answers; throws when it does not.
    explicit XServer(const std::vector<std::string>& extraArgs = {});
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    const std::string& display() const { return display_; }
    // Starts openbox and waits until it announces itself on the root window.
    void startWindowManager();

private:
    std::string display_;
    pid_t server_ = -1;
    pid_t windowManager_ = -1;
};

// Runs a command on `display` and waits for it; its exit status.
int runOnDisplay(const std::string& display, const std::vector<std::string>& command);
