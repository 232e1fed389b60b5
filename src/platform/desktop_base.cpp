/*
 * DesktopBase keeps the desktop's refusals until a handler is set, then replays them in the order
 * they arrived. QtDesktop passes key monitors to LocalKeyMonitors and timers to QtTimers, and
 * answers screens, the bell and the clock through Qt.
 */
#include "platform/desktop_base.h"

#include "platform/local_key_monitor.h"

#include <QApplication>

#include <utility>

namespace platform {

void DesktopBase::setRefusalHandler(std::function<void(Refusal)> handler) {
    refusalHandler_ = std::move(handler);
    // Taken out before the replay: with an empty handler, each refusal goes back into
    // earlyRefusals_ instead of being lost. clear() is needed because a moved-from vector's
    // contents are unspecified.
    std::vector<Refusal> early = std::move(earlyRefusals_);
    earlyRefusals_.clear();
    for (Refusal refusal : early) {
        refuse(refusal);
    }
}

void DesktopBase::refuse(Refusal refusal) {
    // Before any handler is set, refusals are queued, with duplicates kept.
    if (refusalHandler_) {
        refusalHandler_(refusal);
    } else {
        earlyRefusals_.push_back(refusal);
    }
}

QtDesktop::QtDesktop() : monitors_(std::make_unique<LocalKeyMonitors>()) {}

QtDesktop::~QtDesktop() = default;

KeyMonitors::MonitorId QtDesktop::addLocalKeyDownMonitor(
    std::function<bool(const KeyEvent&)> handler) {
    return monitors_->add(std::move(handler));
}

void QtDesktop::removeMonitor(MonitorId id) {
    monitors_->remove(id);
}

std::vector<Screen> QtDesktop::screens() {
    return qtScreens();
}

void QtDesktop::beep() {
    QApplication::beep();
}

double QtDesktop::now() {
    return QtTimers::now();
}

Clock::TimerId QtDesktop::startSingleShotTimer(int ms, std::function<void()> fired) {
    return timers_.start(ms, std::move(fired));
}

void QtDesktop::cancelTimer(TimerId id) {
    timers_.cancel(id);
}

}  // namespace platform
