#include "platform/qt_timers.h"

#include "platform/screen_coordinates.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <chrono>

namespace platform {

double QtTimers::now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

Clock::TimerId QtTimers::start(int ms, std::function<void()> fired) {
    const Clock::TimerId id = nextId_++;
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer.get(), &QTimer::timeout, timer.get(),
                     [this, id, fired = std::move(fired)] {
                         const auto found = timers_.find(id);
                         if (found == timers_.end()) {
                             return;
                         }
                         // The timer goes once it has fired; not while it is
                         // still emitting.
                         found->second.release()->deleteLater();
                         timers_.erase(found);
                         fired();
                     });
    timer->start(std::max(ms, 0));
    timers_[id] = std::move(timer);
    return id;
}

void QtTimers::cancel(Clock::TimerId id) {
    timers_.erase(id);
}

std::vector<Screen> qtScreens() {
    std::vector<Screen> result;
    const QScreen* primary = QGuiApplication::primaryScreen();
    if (!primary) {
        return result;
    }
    const QRectF primaryRect(primary->geometry());
    // The primary screen first, as the desktop lists them.
    result.push_back(Screen{toDesktopRect(primaryRect, primaryRect),
                            toDesktopRect(primary->availableGeometry(), primaryRect)});
    for (const QScreen* screen : QGuiApplication::screens()) {
        if (screen != primary) {
            result.push_back(Screen{toDesktopRect(screen->geometry(), primaryRect),
                                    toDesktopRect(screen->availableGeometry(), primaryRect)});
        }
    }
    return result;
}

}  // namespace platform
