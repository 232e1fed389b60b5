#pragma once

#include "platform/desktop_services.h"
#include "platform/qt_timers.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class LocalKeyMonitors;

// The failures every back end reports alike.
inline StepResult unknownKey(std::uint16_t keyCode) {
    return StepResult::failed("unknown key " + std::to_string(keyCode));
}
inline StepResult windowGone() {
    return StepResult::failed("the window is gone");
}
inline StepResult notActivated() {
    return StepResult::failed("the window did not take the focus");
}

// What every back end shares under DesktopServices: the capabilities it
// found, filled once, which answer the small interfaces' questions; the
// refusals of the desktop's portals, kept until a handler is set. A back
// end fills `capabilities_` when it starts and implements the rest.
class DesktopBase : public DesktopServices {
public:
    const Capabilities& capabilities() const final { return capabilities_; }
    bool readsSelectionWithoutCopy() final { return capabilities_.readsSelectionWithoutCopy; }
    bool globalHotkeysAvailable() final { return capabilities_.globalHotkeys; }
    bool floatingWindowsStayUnfocused() final { return capabilities_.floatingWindowsStayUnfocused; }
    IndicatorSurface* indicatorSurface() final { return capabilities_.indicatorSurface; }
    bool beepHeard() final { return capabilities_.beepHeard; }

    // The refusals that came before the handler reach it when it is set.
    void setRefusalHandler(std::function<void(Refusal)> handler) final;

protected:
    // The desktop refused something: tells the handler, or keeps it for it.
    void refuse(Refusal refusal);

    Capabilities capabilities_;

private:
    std::function<void(Refusal)> refusalHandler_;
    std::vector<Refusal> earlyRefusals_;
};

// The part of a real desktop that Qt answers the same way everywhere: the
// key monitors of our own windows, the screens, the bell, the clock and its
// timers. Needs a running QApplication.
class QtDesktop : public DesktopBase {
public:
    QtDesktop();
    ~QtDesktop() override;

    MonitorId addLocalKeyDownMonitor(std::function<bool(const KeyEvent&)> handler) override;
    void removeMonitor(MonitorId id) override;

    std::vector<Screen> screens() override;
    void beep() override;

    double now() override;
    TimerId startSingleShotTimer(int ms, std::function<void()> fired) override;
    void cancelTimer(TimerId id) override;

    // Nothing grants it: the check is all there is.
    bool requestInputMonitoring() override { return inputMonitoringAllowed(); }

private:
    std::unique_ptr<LocalKeyMonitors> monitors_;
    QtTimers timers_;
};

}  // namespace platform
