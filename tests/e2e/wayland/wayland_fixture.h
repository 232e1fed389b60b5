#pragma once

#include "e2e/desktop_app_test.h"
#include "e2e/wayland/wayland_desktop.h"
#include "e2e/wayland/wayland_targets.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

// The desktop of this test program (started by main).
extern WaylandDesktop* gWayland;

// One test on the sway desktop: the application (DesktopAppTest) and the
// targets as the test asks. The desktop's key bindings run the same binary.
class WaylandEndToEndTest : public DesktopAppTest {
protected:
    std::map<std::string, std::string> desktopEnvironment(
        const std::filesystem::path&) const override {
        return gWayland->clientEnvironment();
    }
    void reportDesktop() override;

    WaylandDesktop& desktop() { return *gWayland; }
    // Starts target `name` ("qt-text", "foot") with `text` and waits for its focus.
    WaylandTarget& startTarget(const std::string& name, const std::string& text);

    // waitForRunEnd; with `focusHolder`, the application ids of the other
    // windows that held the keyboard focus meanwhile go to `focusTakenBy`.
    bool waitForRunEnd(const std::string& command, std::size_t run,
                       std::chrono::milliseconds bound = std::chrono::seconds(60),
                       const WaylandTarget* focusHolder = nullptr,
                       std::set<std::string>* focusTakenBy = nullptr);
};
