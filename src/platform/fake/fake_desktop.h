#pragma once

#include "platform/desktop_base.h"
#include "platform/local_key_monitor.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace platform {

// A scripted desktop for tests. It records every call that acts on the
// desktop, in order, as readable lines in `journal()`:
//   "key down C+Cmd", "key up C+Cmd", "activate editor", "activate self",
//   "clipboard clear", "clipboard set <text>", "beep", "sleep 200",
//   "wait paste taken", "hotkey register Space+Ctrl+Opt+Cmd "QuilloAI 1" -> 0"
//   (the registration's code for the log: 0 when registered),
//   "hotkey unregister "QuilloAI 1"".
// Time is virtual and moves only in `advance`, which stands for the event
// loop running: scripted desktop events (a copy landing on the clipboard, a
// target fetching a paste), timers, pauses and the answers of every
// operation (each answers later, never inside the call) run there in time
// order.
class FakeDesktop final : public DesktopBase {
public:
    // What the frontmost application does on Copy.
    struct CopyScript {
        std::optional<std::string> text;  // nothing: a copy with no plain text (an image)
        int delayMs = 2;                  // when the clipboard changes after the keystroke
        bool changesClipboard = true;     // false: nothing selected, the clipboard is untouched
    };

    FakeDesktop();

    // --- what happened
    const std::vector<std::string>& journal() const { return journal_; }
    void clearJournal() { journal_.clear(); }
    // The texts pasted into an application, one per Paste keystroke.
    std::vector<std::string> pastes(const std::string& identifier) const;

    // --- the virtual clock
    std::int64_t nowMs() const { return nowMs_; }
    // The event loop idles for `ms`: scripted events and due timers run in time order.
    void advance(int ms);
    std::size_t pendingTimerCount() const;

    // --- scripting the desktop
    void setFrontmost(std::optional<RunningApp> app);
    void scriptCopy(const std::string& identifier, CopyScript script);
    // An application whose copy and paste keys are not Ctrl+C and Ctrl+V (a
    // terminal): Ctrl+C interrupts its program instead of copying.
    struct TerminalKeys {
        std::uint64_t copyFlags = KeyFlag::Command | KeyFlag::Shift;  // with C
        std::uint16_t pasteKey = KeyCode::V;
        std::uint64_t pasteFlags = KeyFlag::Command | KeyFlag::Shift;
        bool pastesSelection = false;  // the paste key pastes the selection
    };
    void behaveAsTerminal(const std::string& identifier, TerminalKeys keys) {
        pasteKeys_[identifier] = keys;
    }
    // How many Ctrl+C the application's program received.
    int interrupts(const std::string& identifier) const {
        const auto found = interrupts_.find(identifier);
        return found == interrupts_.end() ? 0 : found->second;
    }
    // What is selected in the application right now (its PRIMARY selection).
    void selectIn(const std::string& identifier, std::optional<std::string> text) {
        selections_[identifier] = std::move(text);
    }
    const std::optional<std::string>& selectionText() const { return selectionText_; }
    // A desktop where every application's selection is read as it is (Wayland
    // with data-control): the pipeline then sends no Copy keystroke.
    void setReadsSelectionWithoutCopy(bool reads) {
        capabilities_.readsSelectionWithoutCopy = reads;
    }
    // Another process changes the clipboard now (nothing: non-text content).
    void changeClipboardExternally(std::optional<std::string> text);
    // The window is closed: it is gone, and loses the focus it held.
    void closeWindow(const RunningApp& app);
    // The window manager does not activate the window (activate answers false).
    void refuseActivation(const RunningApp& app) { refusedActivations_.insert(app.window); }
    // A desktop that cannot tell which window holds the focus (KWin).
    void setTellsFocus(bool tells) { tellsFocus_ = tells; }
    void setPointer(Point p) { pointer_ = p; }
    void setScreens(std::vector<Screen> screens) { screens_ = std::move(screens); }
    // Another client already holds this combination: registering it is
    // refused, with `code` for the log.
    void takeHotkey(std::uint32_t keyCode, std::uint32_t modifiers, std::int32_t code);
    // The user presses a combination: calls its hotkey's callback when it is
    // registered, by the same path as the desktop's grab. False when nothing is registered.
    bool pressHotkey(std::uint32_t keyCode, std::uint32_t modifiers);
    // A key press in one of QuilloAI's windows: runs the local monitors, the
    // latest first, until one swallows it. True when swallowed.
    bool typeKeyInOwnWindow(KeyEvent event);
    void setKeyName(std::uint16_t keyCode, std::string name) {
        keyNames_[keyCode] = std::move(name);
    }
    // How long after a Paste keystroke the target fetches the clipboard text;
    // nothing: it never does (a target that ignores the paste).
    void setPasteFetchDelay(std::optional<int> ms) { pasteFetchDelayMs_ = ms; }
    // A target that also fetches the text `ms` after the Paste keystroke
    // without pasting it, as Chromium does before its paste fetch; nothing:
    // no such fetch.
    void setPasteLookDelay(std::optional<int> ms) { pasteLookDelayMs_ = ms; }
    // Runs `hook` inside every clipboard read, as a desktop whose read
    // spins a nested event loop would let queued work run there.
    void setClipboardReadHook(std::function<void()> hook) { clipboardReadHook_ = std::move(hook); }
    void setPermissions(bool accessibility, bool inputMonitoring, bool grantOnRequest) {
        accessibility_ = accessibility;
        inputMonitoring_ = inputMonitoring;
        grantOnRequest_ = grantOnRequest;
    }

    // --- DesktopServices
    std::int64_t changeCount() override { return changeCount_; }
    void waitForChange(std::int64_t baseline, int timeoutMs,
                       std::function<void(bool)> done) override;
    void clearContents(Done done) override;
    void setString(const std::string& text, Done done) override;
    void readString(std::function<void(std::optional<std::string>)> done) override;
    void readSelection(std::function<void(std::optional<std::string>)> done) override;
    void setSelectionString(const std::string& text, Done done) override;
    void waitUntilPasteTaken(int fetches, int timeoutMs, std::function<void(bool)> done) override;
    // The clipboard's text now, without the scripted read hook or a wait.
    const std::optional<std::string>& clipboardText() const { return clipboardText_; }

    // A key outside the key-code table is journaled and fails.
    void postKey(std::uint16_t keyCode, std::uint64_t flags,
                 std::function<void(StepResult)> done) override;
    void postKeyIf(std::uint16_t keyCode, std::uint64_t flags, std::function<bool()> stillMeant,
                   std::function<void(bool typed)> done) override;
    std::string keyName(std::uint16_t keyCode) override;

    std::optional<RunningApp> frontmostApplication() override { return frontmost_; }
    FocusState focusOf(const RunningApp& app) override;
    void activate(const RunningApp& app, std::function<void(StepResult)> done) override;
    void activateSelf() override;

    HotkeyRegistration registerHotkey(std::uint32_t keyCode, std::uint32_t modifiers,
                                      const std::string& name,
                                      std::function<void()> pressed) override;
    bool unregisterHotkey(HotkeyHandle handle) override;
    // A desktop without global hotkeys (Wayland): every registration fails.
    void setGlobalHotkeysAvailable(bool available) { capabilities_.globalHotkeys = available; }

    MonitorId addLocalKeyDownMonitor(std::function<bool(const KeyEvent&)> handler) override;
    void removeMonitor(MonitorId id) override;

    Point pointerLocation() override { return pointer_; }
    std::vector<Screen> screens() override { return screens_; }
    void setFloatingWindowsStayUnfocused(bool stay) {
        capabilities_.floatingWindowsStayUnfocused = stay;
    }

    void beep() override { journal_.push_back("beep"); }

    bool accessibilityTrusted() override { return accessibility_; }
    bool inputMonitoringAllowed() override { return inputMonitoring_; }
    bool requestInputMonitoring() override;

    double now() override { return kEpochSeconds + static_cast<double>(nowMs_) / 1000.0; }
    TimerId startSingleShotTimer(int ms, std::function<void()> fired) override;
    void cancelTimer(TimerId id) override;
    void pause(int ms, Done done) override;

    // A readable name of a key with modifiers, as the journal writes it: "C+Cmd".
    static std::string describeKey(std::uint16_t keyCode, std::uint64_t flags);
    static std::string describeHotkey(std::uint32_t keyCode, std::uint32_t modifiers);

    static constexpr double kEpochSeconds = 1'800'000'000.0;
    // QuilloAI itself: this process.
    static inline const RunningApp kSelf{"quilloai", ::getpid(), 1};

private:
    struct Scheduled {
        std::int64_t dueMs;
        std::uint64_t order;
        std::function<void()> action;
        bool isTimer;
    };
    // A wait that ends when `ready` holds, or with false at its deadline.
    struct Waiter {
        std::function<bool()> ready;
        std::function<void(bool)> done;
        std::uint64_t deadlineItem;
    };

    std::uint64_t schedule(std::int64_t dueMs, std::function<void()> action, bool isTimer);
    // Runs `action` at the current time, once the caller has returned.
    void answer(std::function<void()> action);
    void wait(std::function<bool()> ready, int timeoutMs, std::function<void(bool)> done);
    // Ends the waits whose condition now holds.
    void wakeWaiters();
    void changeClipboard(std::optional<std::string> text);

    std::vector<std::string> journal_;
    std::int64_t nowMs_ = 0;
    std::uint64_t nextOrder_ = 1;
    std::map<TimerId, Scheduled> scheduled_;
    std::map<std::uint64_t, Waiter> waiters_;
    std::uint64_t nextWaiter_ = 1;

    std::int64_t changeCount_ = 0;
    std::optional<std::string> clipboardText_;
    std::function<void()> clipboardReadHook_;
    bool written_ = false;  // setString was called at least once
    int fetches_ = 0;       // of the text last set
    std::optional<int> pasteFetchDelayMs_ = 0;
    std::optional<int> pasteLookDelayMs_;

    bool accessibility_ = true;
    bool inputMonitoring_ = true;
    bool grantOnRequest_ = false;

    std::optional<RunningApp> frontmost_;
    std::set<std::uint64_t> closed_;              // windows
    std::set<std::uint64_t> refusedActivations_;  // windows
    bool tellsFocus_ = true;
    std::map<std::string, CopyScript> copyScripts_;
    std::map<std::string, std::optional<std::string>> selections_;
    std::map<std::string, TerminalKeys> pasteKeys_;
    std::map<std::string, int> interrupts_;
    std::optional<std::string> selectionText_;  // ours, when we own the selection
    std::map<std::string, std::vector<std::string>> pastes_;

    struct Registration {
        std::uint32_t keyCode;
        std::uint32_t modifiers;
        std::string name;
        std::function<void()> pressed;
    };
    std::map<HotkeyHandle, Registration> hotkeys_;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::int32_t> takenHotkeys_;
    HotkeyHandle nextHotkeyHandle_ = 1;

    KeyMonitorList monitors_;

    Point pointer_{100, 100};
    std::vector<Screen> screens_;
    std::map<std::uint16_t, std::string> keyNames_;
};

}  // namespace platform
