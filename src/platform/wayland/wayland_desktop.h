#pragma once

#include "platform/desktop_services.h"
#include "platform/qt_timers.h"

#include <QObject>

#include <memory>
#include <string>
#include <vector>

namespace platform {
class LocalKeyMonitors;
}

namespace platform::wayland {

class DataControl;
class LayerIndicator;
class Toplevels;
class VirtualKeyboard;
class WaylandConnection;

// The real desktop on wlroots compositors (sway), through a Wayland
// connection of its own: the clipboard and the selection through
// wlr-data-control, synthetic keys through one virtual keyboard, the windows
// through wlr-foreign-toplevel-management, the wait indicator through
// wlr-layer-shell. There are no global key grabs on
// Wayland: registerHotKey fails, and the compositor's own key bindings run
// `quilloai --run N` / `--menu` instead. There is no global pointer position
// either: the pointer is taken to be at the centre of the primary screen.
// Main thread only; no call blocks beyond the round trips at creation.
class WaylandDesktop final : public DesktopServices {
public:
    // Nothing (and the reason in `whyNot`) when WAYLAND_DISPLAY is unset, the
    // compositor cannot be reached, or it lacks data-control or the virtual
    // keyboard. Needs a QCoreApplication (the connection is read from its loop).
    static std::unique_ptr<WaylandDesktop> create(std::string* whyNot = nullptr);
    // Whether create would find what it needs, asked on a connection of its
    // own that is closed again; needs no Qt, so it can decide which platform
    // Qt itself runs on.
    static bool available(std::string* whyNot = nullptr);
    ~WaylandDesktop() override;
    WaylandDesktop(const WaylandDesktop&) = delete;
    WaylandDesktop& operator=(const WaylandDesktop&) = delete;

    // One line per service naming the means it uses, for the launch log.
    std::vector<std::string> meansReport() const;

    std::int64_t changeCount() override;
    void waitForChange(std::int64_t baseline, int timeoutMs,
                       std::function<void(bool changed)> done) override;
    void clearContents(Done done) override;
    void setString(const std::string& text, Done done) override;
    void readString(std::function<void(std::optional<std::string>)> done) override;
    void readSelection(std::function<void(std::optional<std::string>)> done) override;
    void setSelectionString(const std::string& text, Done done) override;
    void waitUntilPasteTaken(int fetches, int timeoutMs,
                             std::function<void(bool taken)> done) override;
    bool readsSelectionWithoutCopy() override;

    void postKey(std::uint16_t keyCode, std::uint64_t flags, Done done) override;
    std::string keyName(std::uint16_t keyCode) override;

    std::optional<RunningApp> frontmostApplication() override;
    void activate(const RunningApp& app, Done done) override;
    void activateSelf() override;

    HotKeyRegistration registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers,
                                      HotKeyID id) override;
    std::int32_t unregisterHotKey(HotKeyRef ref) override;
    void setHotKeyHandler(std::function<void(HotKeyID)> handler) override;
    bool globalHotKeysAvailable() override { return false; }

    MonitorId addLocalKeyDownMonitor(std::function<bool(const KeyEvent&)> handler) override;
    void removeMonitor(MonitorId id) override;

    Point pointerLocation() override;
    std::vector<Screen> screens() override;
    // Sway and KWin tile or centre an ordinary window and focus it.
    bool floatingWindowsStayUnfocused() override { return false; }
    // A layer surface, where the compositor offers layer-shell.
    IndicatorSurface* indicatorSurface() override;

    void beep() override;

    double now() override;
    TimerId startSingleShotTimer(int ms, std::function<void()> fired) override;
    void cancelTimer(TimerId id) override;

    bool accessibilityTrusted() override;
    bool inputMonitoringAllowed() override;
    bool requestInputMonitoring() override;

    // What registerHotKey answers: there is no way to grab a key here.
    static constexpr std::int32_t kHotKeysUnavailable = -1;

private:
    explicit WaylandDesktop(std::unique_ptr<WaylandConnection> connection);

    std::unique_ptr<WaylandConnection> connection_;
    std::unique_ptr<DataControl> clipboard_;
    std::unique_ptr<VirtualKeyboard> keyboard_;
    std::unique_ptr<Toplevels> toplevels_;  // none when the compositor lacks them
    std::unique_ptr<LayerIndicator> indicator_;  // none without layer-shell
    std::unique_ptr<LocalKeyMonitors> monitors_;
    QtTimers timers_;
    QObject context_;  // declared last: gone first, with the steps not yet run
};

}  // namespace platform::wayland
