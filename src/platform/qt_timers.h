#pragma once

#include "platform/desktop_services.h"

#include <QTimer>

#include <functional>
#include <map>
#include <memory>

// The clock and single-shot timers of the real desktops, on Qt's event loop.
namespace platform {

class QtTimers {
public:
    // Wall-clock time in seconds since the epoch.
    static double now();
    // Calls `fired` once from the event loop after `ms` (0 for less), unless cancelled.
    Clock::TimerId start(int ms, std::function<void()> fired);
    void cancel(Clock::TimerId id);

private:
    std::map<Clock::TimerId, std::unique_ptr<QTimer>> timers_;
    Clock::TimerId nextId_ = 1;
};

// The screens as Qt knows them, the primary screen first, in desktop
// coordinates (see screen_coordinates.h).
std::vector<Screen> qtScreens();

}  // namespace platform
