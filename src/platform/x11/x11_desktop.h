#pragma once

#include "platform/desktop_services.h"

#include <map>
#include <memory>
#include <string>

class QTimer;

namespace platform::x11 {

class ClipboardWatch;
class HotKeyGrabs;
class KeySynth;
class LocalKeyMonitors;
class PasteWatch;
class QtCatchUp;
class WindowFocus;
class XcbConnection;

// The real desktop on X11. Needs a running QGuiApplication on the xcb
// platform: hotkey grabs and the clipboard go through Qt's own connection;
// synthetic keys, window queries and the clipboard-change counter use two
// private connections to the same display. Main thread only.
class X11Desktop final : public DesktopServices {
public:
    // Nothing (and the reason in `whyNot`) when Qt does not run on X11 or
    // the display cannot be opened.
    static std::unique_ptr<X11Desktop> create(std::string* whyNot = nullptr);
    ~X11Desktop() override;
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    std::int64_t changeCount() override;
    void clearContents() override;
    void setString(const std::string& text) override;
    std::optional<std::string> string() override;
    void sleepUntilClipboardEvent(int maxMs) override;
    bool waitUntilPasteTaken(int timeoutMs) override;

    void postKey(std::uint16_t keyCode, std::uint64_t flags) override;
    std::string keyName(std::uint16_t keyCode) override;

    std::optional<RunningApp> frontmostApplication() override;
    void activate(const RunningApp& app) override;
    void activateSelf() override;

    HotKeyRegistration registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers,
                                      HotKeyID id) override;
    std::int32_t unregisterHotKey(HotKeyRef ref) override;
    void setHotKeyHandler(std::function<void(HotKeyID)> handler) override;

    MonitorId addLocalKeyDownMonitor(std::function<bool(const KeyEvent&)> handler) override;
    void removeMonitor(MonitorId id) override;

    Point pointerLocation() override;
    std::vector<Screen> screens() override;

    void beep() override;

    void sleepMs(int ms) override;
    double now() override;
    TimerId startSingleShotTimer(int ms, std::function<void()> fired) override;
    void cancelTimer(TimerId id) override;

    bool accessibilityTrusted() override;
    bool inputMonitoringAllowed() override;
    bool requestInputMonitoring() override;

private:
    X11Desktop(std::unique_ptr<XcbConnection> control, std::unique_ptr<ClipboardWatch> watch);
    void catchUpWithServer();
    std::uint32_t timeAfterClipboardOwnership();  // a server time

    std::unique_ptr<XcbConnection> control_;  // keys, windows, keymap
    std::unique_ptr<ClipboardWatch> clipboardWatch_;
    std::unique_ptr<QtCatchUp> qtCatchUp_;
    std::unique_ptr<PasteWatch> pasteWatch_;
    std::unique_ptr<KeySynth> keySynth_;
    std::unique_ptr<WindowFocus> windowFocus_;
    std::unique_ptr<HotKeyGrabs> hotKeys_;
    std::unique_ptr<LocalKeyMonitors> monitors_;
    std::map<TimerId, std::unique_ptr<QTimer>> timers_;
    TimerId nextTimerId_ = 1;
};

}  // namespace platform::x11
