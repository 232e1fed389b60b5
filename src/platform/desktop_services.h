#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The only door to the desktop: clipboard, synthetic keys, applications,
// global hotkeys, key monitors, pointer and screens, feedback and time.
// Implemented by platform/x11 (an X11 session), platform/wayland (wlroots
// compositors and KWin) and platform/fake (scripted, for tests). Callers
// receive the small interfaces they use (the pipeline: TextTransfer,
// Applications, Screens, Feedback, Clock) and never reach the desktop any
// other way. Every operation is called on the main thread.
namespace platform {

// Modifier flags of a synthetic key or a key event, named as the stored
// hotkeys name them; each stands for the key in its comment.
namespace KeyFlag {
inline constexpr std::uint64_t Shift = 0x20000;
inline constexpr std::uint64_t Control = 0x40000;   // the Super (logo) key
inline constexpr std::uint64_t Option = 0x80000;    // Alt
inline constexpr std::uint64_t Command = 0x100000;  // Ctrl
inline constexpr std::uint64_t All = Shift | Control | Option | Command;
}  // namespace KeyFlag

// Modifier mask of a global hotkey, as stored in the settings (the same
// reading: Command is Ctrl, Option is Alt, Control is Super).
namespace HotkeyModifier {
inline constexpr std::uint32_t Command = 0x0100;  // Ctrl
inline constexpr std::uint32_t Shift = 0x0200;
inline constexpr std::uint32_t Option = 0x0800;   // Alt
inline constexpr std::uint32_t Control = 0x1000;  // Super
}  // namespace HotkeyModifier

// Virtual key codes name physical key positions (ANSI layout); see key_codes.h.
namespace KeyCode {
inline constexpr std::uint16_t C = 8;
inline constexpr std::uint16_t V = 9;
inline constexpr std::uint16_t Space = 49;
inline constexpr std::uint16_t Escape = 53;
}  // namespace KeyCode

// A running application, as the desktop identifies it: its identifier
// (the window class), its process and the window that was frontmost.
struct RunningApp {
    std::string identifier;
    std::int64_t processId = 0;
    std::uint64_t window = 0;
    bool operator==(const RunningApp&) const = default;
};

// Global coordinates with the origin at the bottom left of the primary screen.
struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool contains(Point p) const {
        return p.x >= x && p.x < x + width && p.y >= y && p.y < y + height;
    }
    bool operator==(const Rect&) const = default;
};
struct Screen {
    Rect frame;
    Rect visibleFrame;  // without panels and docks
};

// A registered global hotkey, as its back end knows it.
using HotkeyHandle = std::uint64_t;
// What registering a global hotkey came to.
struct HotkeyRegistration {
    std::optional<HotkeyHandle> handle;  // present when registered
    // Why it was refused, in a few words ("taken by another program", "not
    // available here"); empty when registered.
    std::string refusal;
    // The back end's own code for the outcome, for the log only: 0 when registered.
    std::int32_t logCode = 0;
    bool registered() const { return handle.has_value(); }
};

struct KeyEvent {
    std::uint16_t keyCode = 0;
    std::uint64_t modifierFlags = 0;  // KeyFlag bits
};

// Every wait of the desktop answers through a callback, on the main thread,
// and never before the call that started it has returned: the event loop
// keeps running meanwhile. A callback runs at most once.
using Done = std::function<void()>;

// What a step on the desktop that can fail came to: done, or not and why,
// in a few words for the log. It reads as a bool, so a caller that only asks
// whether it worked takes a bool.
struct StepResult {
    std::string failure;  // empty when the step was done
    static StepResult ok() { return {}; }
    static StepResult failed(std::string why) { return StepResult{std::move(why)}; }
    bool succeeded() const { return failure.empty(); }
    operator bool() const { return succeeded(); }
};

class IndicatorSurface;

// What the desktop offers, found once by its back end when it starts; the
// small interfaces below answer their questions from it.
struct Capabilities {
    // readSelection reaches every application's selection, so the text to
    // work on is read from there with no Copy keystroke (Wayland with
    // data-control). On X11 only some targets are read that way.
    bool readsSelectionWithoutCopy = false;
    // An application may have global hotkeys here at all (a Wayland
    // compositor runs commands bound in its own settings instead).
    bool globalHotkeys = true;
    // A small window of ours can float over the others where we put it
    // without taking the keyboard focus (the spinner): true on X11. A
    // Wayland compositor places and focuses every ordinary window it is given.
    bool floatingWindowsStayUnfocused = true;
    // beep() is heard: not where the desktop has no bell for applications
    // (Wayland), and what it was to tell must be shown instead.
    bool beepHeard = true;
    // Where floating windows would take the focus: the surface that shows
    // the wait indicator instead, owned by the back end; null where there is none.
    IndicatorSurface* indicatorSurface = nullptr;
};

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Moves on every change of the clipboard by any process, including our
    // own writes made so far.
    virtual std::int64_t changeCount() = 0;
    // `done(true)` as soon as the change count differs from `baseline` (and
    // the clipboard's new content can be read), `done(false)` after
    // `timeoutMs` without a change (at once for 0 or less).
    virtual void waitForChange(std::int64_t baseline, int timeoutMs,
                               std::function<void(bool changed)> done) = 0;
    // Empties the clipboard, then `done`.
    virtual void clearContents(Done done) = 0;
    // Puts plain text on the clipboard, then `done`. A Paste keystroke posted
    // after `done` is what the next waitUntilPasteTaken looks for.
    virtual void setString(const std::string& text, Done done) = 0;
    // The plain text held, or nothing when the clipboard holds no text.
    virtual void readString(std::function<void(std::optional<std::string>)> done) = 0;
    // The text selected right now, where the desktop keeps it apart from the
    // clipboard (the X11 PRIMARY selection): no keystroke, no change of the
    // clipboard. Nothing when there is no selection or no such place, or
    // when the selection is QuilloAI's own (an answer it left there).
    virtual void readSelection(std::function<void(std::optional<std::string>)> done) = 0;
    // Makes `text` the current selection as well (PRIMARY), for targets that
    // paste the selection rather than the clipboard; then `done`. Call it
    // before setString: a paste of either counts for waitUntilPasteTaken.
    virtual void setSelectionString(const std::string& text, Done done) = 0;
    // Serves the clipboard until another application has fetched the text
    // last put there with setString (as text, not just its list of formats)
    // `fetches` times and its fetches have settled: `done(true)`. Some
    // targets fetch twice for one paste, the paste being the second.
    // `done(false)` when `timeoutMs` passed without a fetch; fewer fetches
    // than `fetches` answer true then. Rewriting the clipboard before that
    // would lose or double a paste.
    virtual void waitUntilPasteTaken(int fetches, int timeoutMs,
                                     std::function<void(bool taken)> done) = 0;
    // See Capabilities.
    virtual bool readsSelectionWithoutCopy() { return false; }
};

class Keyboard {
public:
    virtual ~Keyboard() = default;
    // Presses and releases the key with exactly `flags` held (KeyFlag bits),
    // as if typed into the frontmost application, then `done`. Keys the user
    // still holds (the hotkey's) are waited for, with a bound, first. A key
    // the desktop cannot type (not in the key-code table) fails.
    virtual void postKey(std::uint16_t keyCode, std::uint64_t flags,
                         std::function<void(StepResult typed)> done) = 0;
    // Like postKey, but the key is typed only when `stillMeant()` holds just
    // before it goes down (after the wait for held keys): `done(false)`
    // without any key otherwise. How the pipeline makes sure a paste lands
    // in the window it is meant for and nowhere else.
    virtual void postKeyIf(std::uint16_t keyCode, std::uint64_t flags,
                           std::function<bool()> stillMeant,
                           std::function<void(bool typed)> done) = 0;
    // What the key types without modifiers on the active layout, upper-cased;
    // empty when it types nothing.
    virtual std::string keyName(std::uint16_t keyCode) = 0;
};

// Where the keyboard focus is, as seen from one window.
enum class FocusState {
    Holds,      // the window holds the keyboard focus: keys go to it
    Elsewhere,  // another window does
    Gone,       // the window was closed
    Unknown,    // the desktop does not tell (no window list)
};

class Applications {
public:
    virtual ~Applications() = default;
    virtual std::optional<RunningApp> frontmostApplication() = 0;
    // Whether `app`'s window (`app.window`, never another window of the same
    // application) holds the keyboard focus now.
    virtual FocusState focusOf(const RunningApp& app) = 0;
    // Brings the application's window to the front, then `done` succeeded
    // once it has the keyboard focus and takes the next keys; failed when the
    // window is gone or a bound passed without it. Only that window: another
    // window of the same application never stands in for it.
    virtual void activate(const RunningApp& app, std::function<void(StepResult active)> done) = 0;
    // Brings QuilloAI itself to the front; does not wait.
    virtual void activateSelf() = 0;
};

class Hotkeys {
public:
    virtual ~Hotkeys() = default;
    // Grabs the combination (`modifiers` are HotkeyModifier bits) for the
    // whole desktop: `pressed` runs on the main thread at each press,
    // whatever application is frontmost, until the handle is unregistered.
    // `name` is what the desktop may call it when it lists the hotkeys.
    virtual HotkeyRegistration registerHotkey(std::uint32_t keyCode, std::uint32_t modifiers,
                                              const std::string& name,
                                              std::function<void()> pressed) = 0;
    // False when `handle` is not registered (any more).
    virtual bool unregisterHotkey(HotkeyHandle handle) = 0;
    // See Capabilities::globalHotkeys.
    virtual bool globalHotkeysAvailable() { return true; }
};

class KeyMonitors {
public:
    using MonitorId = std::uint64_t;
    virtual ~KeyMonitors() = default;
    // Sees the key presses meant for QuilloAI's own windows; a handler that
    // returns true swallows the key.
    virtual MonitorId addLocalKeyDownMonitor(std::function<bool(const KeyEvent&)> handler) = 0;
    virtual void removeMonitor(MonitorId id) = 0;
};

// A surface of the desktop's own for the wait indicator, where an ordinary
// window would be placed and focused by the compositor (a Wayland layer
// surface): shown at the centre of the output in use, above the windows,
// never given the keyboard focus, and clicks pass through it.
class IndicatorSurface {
public:
    virtual ~IndicatorSurface() = default;
    // Shows (or keeps showing) `pixels`: `width` × `height` premultiplied
    // ARGB32, rows top first, copied before the call returns.
    virtual void showFrame(int width, int height, const std::uint32_t* pixels) = 0;
    virtual void hide() = 0;
    // Whether the compositor shows it now (mapped), as it last said.
    virtual bool shown() const = 0;
};

class Screens {
public:
    virtual ~Screens() = default;
    virtual Point pointerLocation() = 0;
    virtual std::vector<Screen> screens() = 0;
    // See Capabilities.
    virtual bool floatingWindowsStayUnfocused() { return true; }
    virtual IndicatorSurface* indicatorSurface() { return nullptr; }
};

class Feedback {
public:
    virtual ~Feedback() = default;
    virtual void beep() = 0;
    // See Capabilities.
    virtual bool beepHeard() { return true; }
};

class Clock {
public:
    using TimerId = std::uint64_t;
    virtual ~Clock() = default;
    // Wall-clock time in seconds since the epoch.
    virtual double now() = 0;
    // Calls `fired` once on the main thread after `ms`, unless cancelled.
    virtual TimerId startSingleShotTimer(int ms, std::function<void()> fired) = 0;
    virtual void cancelTimer(TimerId id) = 0;
    // A pause of the pipeline: `done` after `ms`, on the main thread.
    virtual void pause(int ms, Done done) { startSingleShotTimer(ms, std::move(done)); }
};

// What the launch checks: whether synthetic keys can be posted ("accessibility")
// and whether global key events can be seen ("input monitoring").
class Permissions {
public:
    virtual ~Permissions() = default;
    virtual bool accessibilityTrusted() = 0;
    virtual bool inputMonitoringAllowed() = 0;
    // Asks for input monitoring where the desktop can grant it; the answer.
    virtual bool requestInputMonitoring() = 0;
};

// What the desktop refuses after the launch, when a portal answers: hotkeys
// it did not bind, keys it did not let the application press (the user
// declined, or no one could be asked).
enum class Refusal { HotkeysUnbound, KeysRefused };

class Refusals {
public:
    virtual ~Refusals() = default;
    // `handler` runs on the main thread at each refusal.
    virtual void setRefusalHandler(std::function<void(Refusal)> handler) { (void)handler; }
};

class DesktopServices : public Clipboard,
                        public Keyboard,
                        public Applications,
                        public Hotkeys,
                        public KeyMonitors,
                        public Screens,
                        public Feedback,
                        public Clock,
                        public Permissions,
                        public Refusals {
public:
    // What this desktop offers, as its back end found it.
    virtual const Capabilities& capabilities() const = 0;
};

}  // namespace platform
