#include "e2e/wayland/wayland_fixture.h"

#include <iostream>

WaylandDesktop* gWayland = nullptr;

void WaylandEndToEndTest::TearDown() {
    if (HasFailure()) {
        for (const std::unique_ptr<WaylandTarget>& target : targets_) {
            std::cerr << "--- " << target->name() << " output"
                      << (target->stillRunning() ? "" : " (ended)") << "\n";
            for (const std::string& line : target->output()) {
                std::cerr << line << "\n";
            }
        }
    }
    targets_.clear();
    WaylandAppTest::TearDown();
}

void WaylandEndToEndTest::reportDesktop() const {
    std::cerr << "--- sway's windows\n" << gWayland->windowList();
}

WaylandTarget& WaylandEndToEndTest::startTarget(const std::string& name, const std::string& text) {
    const WaylandTargetContext context{
        root_->path() / ("target-" + std::to_string(targets_.size() + 1)), environment_,
        QUILLO_TEXT_TARGET};
    targets_.push_back(startWaylandTarget(name, text, context, desktop()));
    WaylandTarget& started = *targets_.back();
    EXPECT_TRUE(started.started()) << name << " did not show its window";
    EXPECT_TRUE(started.waitForFocus()) << name << " did not get the focus";
    return started;
}

bool WaylandEndToEndTest::waitForRunEnd(const std::string& command, std::size_t run,
                                        std::chrono::milliseconds bound,
                                        const WaylandTarget* focusHolder,
                                        std::set<std::string>* focusTakenBy) {
    return WaylandAppTest::waitForRunEnd(command, run, bound, [&] {
        if (focusHolder != nullptr && focusTakenBy != nullptr) {
            const std::optional<WaylandDesktop::Window> focused = desktop().focusedWindow();
            if (focused && focused->pid != focusHolder->pid()) {
                focusTakenBy->insert(focused->appId);
            }
        }
    });
}
