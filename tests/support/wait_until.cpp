#include "support/wait_until.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

namespace {

bool runEventsWithin(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const QDeadlineTimer deadline(limit);
    // Wakes the loop for conditions no event announces (another thread's
    // progress, a client connection of the test's own).
    QTimer tick;
    tick.start(2);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return condition();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

}  // namespace

bool runEventsUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    return runEventsWithin(condition, scaledBound(bound));
}

void runEventsFor(std::chrono::milliseconds duration) {
    runEventsWithin([] { return false; }, duration);
}
