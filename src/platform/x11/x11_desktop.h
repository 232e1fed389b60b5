#pragma once

#include "platform/desktop_base.h"

#include <QDeadlineTimer>
#include <QObject>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

class QTimer;

namespace platform::x11 {

class ClipboardWatch;
class SelectionReader;
class HotkeyGrabs;
class KeymapCache;
class KeySynth;
class PasteWatch;
class QtCatchUp;
class WindowFocus;
class XcbConnection;

// The real desktop on X11. Needs a running QGuiApplication on the xcb
// platform: hotkey grabs and the clipboard go through Qt's own connection;
// synthetic keys, window queries, the keymap and the clipboard-change
// counter use two private connections to the same display. Main thread
// only; no call blocks beyond a round trip to the server, and every wait
// goes on from a timer or an event of the main loop.
class X11Desktop final : public QtDesktop {
public:
    // Nothing (and the reason in `whyNot`) when Qt does not run on X11 or
    // the display cannot be opened.
    static std::unique_ptr<X11Desktop> create(std::string* whyNot = nullptr);
    ~X11Desktop() override;
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    // How long setString waits for the server's clock to move past the time
    // Qt took the clipboard.
    static constexpr int kClockStepBoundMs = 100;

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

    void postKey(std::uint16_t keyCode, std::uint64_t flags,
                 std::function<void(StepResult)> done) override;
    void postKeyIf(std::uint16_t keyCode, std::uint64_t flags, std::function<bool()> stillMeant,
                   std::function<void(bool typed)> done) override;
    std::string keyName(std::uint16_t keyCode) override;
    // How often the keymap was read from the server: once, then once for
    // each change the server announced, never per key.
    std::uint64_t keymapReads() const;

    std::optional<RunningApp> frontmostApplication() override;
    FocusState focusOf(const RunningApp& app) override;
    void activate(const RunningApp& app, std::function<void(StepResult)> done) override;
    void activateSelf() override;

    HotkeyRegistration registerHotkey(std::uint32_t keyCode, std::uint32_t modifiers,
                                      const std::string& name,
                                      std::function<void()> pressed) override;
    bool unregisterHotkey(HotkeyHandle handle) override;

    Point pointerLocation() override;

    bool accessibilityTrusted() override;
    bool inputMonitoringAllowed() override;

private:
    X11Desktop(std::unique_ptr<XcbConnection> control, std::unique_ptr<ClipboardWatch> watch,
               std::unique_ptr<SelectionReader> reader);
    // Once the server's clock has moved past `owned`, hands the paste watch
    // the time and runs `done`.
    void awaitClockPast(std::uint32_t owned, QDeadlineTimer bound, Done done);
    // Runs `done` once Qt has seen the clipboard's current owner.
    void catchUpWithClipboard(Done done);
    void inTurn(std::function<void(Done next)> call);
    void startTurn();  // the next waiting call, if any
    // `othersOnly`: a selection held by a window of ours reads as none.
    void readInTurn(std::uint32_t selection, bool othersOnly,
                    std::function<void(std::optional<std::string>)> done);

    std::unique_ptr<XcbConnection> control_;  // keys, windows, keymap
    std::unique_ptr<ClipboardWatch> clipboardWatch_;
    std::unique_ptr<SelectionReader> reader_;
    std::uint32_t clipboard_;  // the CLIPBOARD atom
    std::unique_ptr<KeymapCache> keymap_;
    std::unique_ptr<QtCatchUp> qtCatchUp_;
    std::unique_ptr<PasteWatch> pasteWatch_;
    std::unique_ptr<KeySynth> keySynth_;
    std::unique_ptr<WindowFocus> windowFocus_;
    std::unique_ptr<HotkeyGrabs> hotkeys_;
    std::deque<std::function<void(Done next)>> turns_;  // waiting for their turn
    bool turnRunning_ = false;
    std::int64_t caughtUpAtCount_ = -1;  // the clipboard's change count Qt has seen
    QObject context_;                    // declared last: gone first, with the steps not yet run
};

}  // namespace platform::x11
