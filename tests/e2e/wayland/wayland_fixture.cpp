/*
 * Implements the sway test fixture, which prints the compositor's window list on failure, starts a
 * target in a fresh folder and checks that it shows and takes focus, and runs the base
 * waitForRunEnd with a poll that records the other windows that held the focus.
 */
#include "e2e/wayland/wayland_fixture.h"

#include <iostream>

WaylandDesktop* gWayland = nullptr;

void WaylandEndToEndTest::reportDesktop() {
    std::cerr << "--- sway's windows\n" << gWayland->windowList();
}

WaylandTarget& WaylandEndToEndTest::startTarget(const std::string& name, const std::string& text) {
    const WaylandTargetContext context{nextTargetFolder(), environment_, QUILLO_TEXT_TARGET};
    WaylandTarget& started = keepTarget(startWaylandTarget(name, text, context, desktop()));
    // EXPECT, not ASSERT: a target that shows no window or gets no focus is still returned, and
    // the test runs on.
    EXPECT_TRUE(started.started()) << name << " did not show its window";
    EXPECT_TRUE(started.waitForFocus()) << name << " did not get the focus";
    return started;
}

bool WaylandEndToEndTest::waitForRunEnd(const std::string& command, std::size_t run,
                                        std::chrono::milliseconds bound,
                                        const WaylandTarget* focusHolder,
                                        std::set<std::string>* focusTakenBy) {
    // The lambda runs on every poll of the base wait, and the set drops repeated application ids.
    return DesktopAppTest::waitForRunEnd(command, run, bound, [&] {
        if (focusHolder != nullptr && focusTakenBy != nullptr) {
            const std::optional<WaylandDesktop::Window> focused = desktop().focusedWindow();
            if (focused && focused->pid != focusHolder->pid()) {
                focusTakenBy->insert(focused->appId);
            }
        }
    });
}
