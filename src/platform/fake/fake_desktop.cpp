/*
 * Simulates a desktop for tests on a virtual clock: each operation that acts writes a journal
 * line, and answers go through schedule, so they run only inside advance, in order of due time and
 * then scheduling order. Clipboard writes raise changeCount_ and call wakeWaiters, which ends the
 * waits started by wait; each of those waits also holds a deadline item in the same queue. postKey
 * plays the frontmost application's part. A Copy keystroke schedules a scripted clipboard change,
 * and a Paste keystroke schedules a fetch that records the text in pastes_ and counts fetches_.
 * Hotkey registration checks availability, taken combinations and duplicates, and pressHotkey
 * calls the matching callback directly.
 */
#include "platform/fake/fake_desktop.h"

#include "platform/callbacks.h"
#include "platform/key_codes.h"

#include <algorithm>
#include <utility>

namespace platform {
namespace {

// Labels a few codes directly, then falls back to the key-code table's US name when it is
// non-empty, and otherwise to "Key <n>", so every code gets some label.
std::string keyLabel(std::uint16_t keyCode) {
    switch (keyCode) {
        case 36:
            return "Return";
        case 48:
            return "Tab";
        case KeyCode::Space:
            return "Space";
        case 51:
            return "Backspace";
        case KeyCode::Escape:
            return "Esc";
        case 123:
            return "Left";
        case 124:
            return "Right";
        case 125:
            return "Down";
        case 126:
            return "Up";
        default:
            break;
    }
    if (const auto key = keyByVirtualCode(keyCode); key && *key->usName) {
        return key->usName;
    }
    return "Key " + std::to_string(keyCode);
}

// Modifiers are appended in the fixed order Ctrl, Opt, Shift, Cmd; for example, C with shift and
// command gives "C+Shift+Cmd".
std::string withModifiers(std::string key, bool control, bool option, bool shift, bool command) {
    if (control)
        key += "+Ctrl";
    if (option)
        key += "+Opt";
    if (shift)
        key += "+Shift";
    if (command)
        key += "+Cmd";
    return key;
}

}  // namespace

FakeDesktop::FakeDesktop() : screens_{Screen{Rect{0, 0, 1920, 1080}, Rect{0, 0, 1920, 1050}}} {}

// Only the four modifier bits are read; any other flag bits leave no trace in the name.
std::string FakeDesktop::describeKey(std::uint16_t keyCode, std::uint64_t flags) {
    return withModifiers(keyLabel(keyCode), flags & KeyFlag::Control, flags & KeyFlag::Option,
                         flags & KeyFlag::Shift, flags & KeyFlag::Command);
}

// Same naming as describeKey but from hotkey modifier bits; the key code is narrowed to 16 bits
// before the lookup.
std::string FakeDesktop::describeHotkey(std::uint32_t keyCode, std::uint32_t modifiers) {
    return withModifiers(keyLabel(static_cast<std::uint16_t>(keyCode)),
                         modifiers & HotkeyModifier::Control, modifiers & HotkeyModifier::Option,
                         modifiers & HotkeyModifier::Shift, modifiers & HotkeyModifier::Command);
}

// Returns a copy; an application that never received a paste gives an empty vector, and no entry
// is inserted.
std::vector<std::string> FakeDesktop::pastes(const std::string& identifier) const {
    const auto found = pastes_.find(identifier);
    return found == pastes_.end() ? std::vector<std::string>{} : found->second;
}

// --- clock and scheduling

std::uint64_t FakeDesktop::schedule(std::int64_t dueMs, std::function<void()> action,
                                    bool isTimer) {
    // The id is also the tie-breaking order and the TimerId, so cancelTimer and
    // Waiter::deadlineItem find entries by it; ids only grow, so an erased id is never reused.
    const std::uint64_t id = nextOrder_++;
    scheduled_[id] = Scheduled{dueMs, id, std::move(action), isTimer};
    return id;
}

void FakeDesktop::answer(std::function<void()> action) {
    // Due now but run only by a later advance, even advance(0), so a caller never sees its
    // callback inside the call that queued it.
    schedule(nowMs_, std::move(action), /*isTimer=*/false);
}

// Each pass scans the whole map for the earliest item due at or before untilMs, with ties broken
// by order. Rescanning after each action picks up items that the action itself scheduled before
// untilMs. Example: at 0, advance(10) with items due at 5 and 3 runs 3, then 5, then leaves the
// clock at 10.
void FakeDesktop::advance(int ms) {
    // A negative ms clamps to 0, so the clock never moves backward here.
    const std::int64_t untilMs = nowMs_ + std::max(ms, 0);
    for (;;) {
        auto due = scheduled_.end();
        for (auto it = scheduled_.begin(); it != scheduled_.end(); ++it) {
            const Scheduled& item = it->second;
            if (item.dueMs > untilMs) {
                continue;
            }
            if (due == scheduled_.end() || std::pair(item.dueMs, item.order) <
                                               std::pair(due->second.dueMs, due->second.order)) {
                due = it;
            }
        }
        if (due == scheduled_.end()) {
            break;
        }
        // The max keeps the clock from going back when an item was queued with a due time already
        // past.
        nowMs_ = std::max(nowMs_, due->second.dueMs);
        // Moving the action out and erasing the entry before the call lets the action schedule,
        // cancel or erase entries without disturbing this iteration.
        std::function<void()> action = std::move(due->second.action);
        scheduled_.erase(due);
        action();
    }
    // The clock ends at untilMs even when nothing was due.
    nowMs_ = std::max(nowMs_, untilMs);
}

// Only timer entries count; answers, pauses and wait deadlines are left out.
std::size_t FakeDesktop::pendingTimerCount() const {
    return static_cast<std::size_t>(
        std::count_if(scheduled_.begin(), scheduled_.end(),
                      [](const auto& entry) { return entry.second.isTimer; }));
}

Clock::TimerId FakeDesktop::startSingleShotTimer(int ms, std::function<void()> fired) {
    return schedule(nowMs_ + std::max(ms, 0), std::move(fired), /*isTimer=*/true);
}

// Only timer entries can be cancelled; the id of an answer, a deadline or a timer that already
// fired is ignored.
void FakeDesktop::cancelTimer(TimerId id) {
    const auto found = scheduled_.find(id);
    if (found != scheduled_.end() && found->second.isTimer) {
        scheduled_.erase(found);
    }
}

// The journal shows ms as given, while a negative value is scheduled at the current time.
void FakeDesktop::pause(int ms, Done done) {
    journal_.push_back("sleep " + std::to_string(ms));
    schedule(nowMs_ + std::max(ms, 0), std::move(done), /*isTimer=*/false);
}

// With no positive timeout, the answer is false and ready is not even called. If ready already
// holds, the answer is true. Either answer is queued, never given inline; otherwise a waiter and
// its deadline item are created.
void FakeDesktop::wait(std::function<bool()> ready, int timeoutMs, std::function<void(bool)> done) {
    if (timeoutMs <= 0 || ready()) {
        const bool result = timeoutMs > 0;
        answer([done = std::move(done), result] { done(result); });
        return;
    }
    const std::uint64_t waiter = nextWaiter_++;
    // The deadline looks the waiter up by number, so once wakeWaiters has ended that waiter, the
    // deadline finds nothing and does nothing.
    const std::uint64_t deadline = schedule(
        nowMs_ + timeoutMs,
        [this, waiter] {
            const auto found = waiters_.find(waiter);
            if (found != waiters_.end()) {
                // Moved out and erased before the call, so expired may start new waits.
                const std::function<void(bool)> expired = std::move(found->second.done);
                waiters_.erase(found);
                expired(false);
            }
        },
        /*isTimer=*/false);
    waiters_[waiter] = Waiter{std::move(ready), std::move(done), deadline};
}

// Waiters whose condition now holds lose their deadline item and get true in a later answer.
// Clipboard changes and paste fetches call this, since those are the states the waits watch.
void FakeDesktop::wakeWaiters() {
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (!it->second.ready()) {
            ++it;
            continue;
        }
        scheduled_.erase(it->second.deadlineItem);
        answer([done = std::move(it->second.done)] { done(true); });
        it = waiters_.erase(it);
    }
}

// --- clipboard

void FakeDesktop::changeClipboard(std::optional<std::string> text) {
    // The count rises on every write, clears included, even when the text is unchanged, so
    // waitForChange sees each write.
    ++changeCount_;
    clipboardText_ = std::move(text);
    wakeWaiters();
}

void FakeDesktop::waitForChange(std::int64_t baseline, int timeoutMs,
                                std::function<void(bool)> done) {
    // Ready once the count differs from baseline; a baseline that is already stale gives true at
    // once when the timeout is positive.
    wait([this, baseline] { return changeCount_ != baseline; }, timeoutMs, std::move(done));
}

// The hook runs synchronously inside the call; the text is read when the answer runs, so a change
// in between is what done receives.
void FakeDesktop::readString(std::function<void(std::optional<std::string>)> done) {
    if (clipboardReadHook_) {
        clipboardReadHook_();
    }
    answer([this, done = std::move(done)] { done(clipboardText_); });
}

// The frontmost application's selection is captured at call time; with no frontmost application or
// no entry, done gets nullopt.
void FakeDesktop::readSelection(std::function<void(std::optional<std::string>)> done) {
    // Our own selection (selectionText_) is nobody's selection.
    std::optional<std::string> text;
    if (frontmost_) {
        if (const auto found = selections_.find(frontmost_->identifier);
            found != selections_.end()) {
            text = found->second;
        }
    }
    answer([done = std::move(done), text] { done(text); });
}

void FakeDesktop::setSelectionString(const std::string& text, Done done) {
    // selectionText_ is what terminal targets with pastesSelection paste from.
    journal_.push_back("selection set " + text);
    selectionText_ = text;
    // Taking the selection clears every application's own.
    selections_.clear();
    answer(std::move(done));
}

void FakeDesktop::clearContents(Done done) {
    journal_.push_back("clipboard clear");
    changeClipboard(std::nullopt);
    answer(std::move(done));
}

// Resetting fetches_ makes waitUntilPasteTaken count only fetches of this text.
void FakeDesktop::setString(const std::string& text, Done done) {
    journal_.push_back("clipboard set " + text);
    written_ = true;
    fetches_ = 0;
    changeClipboard(text);
    answer(std::move(done));
}

// Holds at once if nothing was ever written, or when enough fetches happened. At the deadline it
// still reports taken when the timeout was positive and at least one fetch came. Example: fetches
// 2, with only a look fetch by then, gives true.
void FakeDesktop::waitUntilPasteTaken(int fetches, int timeoutMs, std::function<void(bool)> done) {
    wait([this, fetches] { return !written_ || fetches_ >= fetches; }, timeoutMs,
         [this, timeoutMs, done = std::move(done)](bool settled) {
             const bool taken = settled || (timeoutMs > 0 && fetches_ > 0);
             journal_.push_back(taken ? "wait paste taken" : "wait paste taken: timeout");
             done(taken);
         });
}

bool FakeDesktop::requestInputMonitoring() {
    // A grant sticks; a request grants only when grantOnRequest_ is set.
    inputMonitoring_ = inputMonitoring_ || grantOnRequest_;
    return inputMonitoring_;
}

void FakeDesktop::changeClipboardExternally(std::optional<std::string> text) {
    changeClipboard(std::move(text));
}

// --- keys and applications

void FakeDesktop::postKey(std::uint16_t keyCode, std::uint64_t flags,
                          std::function<void(StepResult)> done) {
    // Down and up are journaled even for keys outside the table.
    const std::string key = describeKey(keyCode, flags);
    journal_.push_back("key down " + key);
    journal_.push_back("key up " + key);
    const StepResult typed = keyByVirtualCode(keyCode) ? StepResult::ok() : unknownKey(keyCode);
    // The answer is queued before any copy or paste event below, so it has a lower order and runs
    // first at equal due times.
    answer([done = orNothing(std::move(done)), typed] { done(typed); });
    // With no frontmost application, a keystroke has no effect beyond the journal and the answer.
    if (!frontmost_) {
        return;
    }
    const std::string target = frontmost_->identifier;
    const auto keys = pasteKeys_.find(target);
    const bool terminal = keys != pasteKeys_.end();
    const std::uint64_t copyFlags = terminal ? keys->second.copyFlags : KeyFlag::Command;
    // Chooses which source a paste would use; here only its presence is checked.
    const std::optional<std::string>& pasted =
        terminal && keys->second.pastesSelection ? selectionText_ : clipboardText_;
    // In a terminal, exactly Command with C counts as an interrupt and never copies.
    if (terminal && (flags & KeyFlag::All) == KeyFlag::Command && keyCode == KeyCode::C) {
        interrupts_[target] += 1;  // Ctrl+C: the program in front is gone
        return;
    }
    const bool pasteKey =
        terminal ? (keyCode == keys->second.pasteKey &&
                    (flags & KeyFlag::All) == keys->second.pasteFlags)
                 : (keyCode == KeyCode::V && (flags & KeyFlag::All) == KeyFlag::Command);
    // Copy is exactly Command+C for ordinary applications and C with copyFlags for terminals; with
    // no script, or one that leaves the clipboard alone, nothing happens.
    if (keyCode == KeyCode::C && (flags & KeyFlag::All) == copyFlags) {
        const auto script = copyScripts_.find(target);
        if (script == copyScripts_.end() || !script->second.changesClipboard) {
            return;
        }
        // The script is copied, so a later scriptCopy does not alter a copy already in flight.
        const CopyScript copy = script->second;
        schedule(
            nowMs_ + std::max(copy.delayMs, 0),
            [this, text = copy.text] { changeClipboardExternally(text); }, /*isTimer=*/false);
    } else if (pasteKey && pasted && pasteFetchDelayMs_) {
        // Comparing addresses records which source was chosen, so the fetch rereads that source at
        // fetch time instead of keeping the keystroke-time text.
        const bool fromSelection = &pasted == &selectionText_;
        // The look fetch counts toward fetches_ but records no paste.
        if (pasteLookDelayMs_) {
            schedule(
                nowMs_ + std::max(*pasteLookDelayMs_, 0),
                [this] {
                    fetches_ += 1;
                    wakeWaiters();
                },
                /*isTimer=*/false);
        }
        // The target fetches the text a little later, as a real one does.
        schedule(
            nowMs_ + std::max(*pasteFetchDelayMs_, 0),
            [this, target, fromSelection] {
                // If the source became empty by fetch time, no paste is recorded, but the fetch
                // still counts.
                const std::optional<std::string>& text =
                    fromSelection ? selectionText_ : clipboardText_;
                if (text) {
                    pastes_[target].push_back(*text);
                }
                fetches_ += 1;
                wakeWaiters();
            },
            /*isTimer=*/false);
    }
}

// stillMeant is checked once, at call time; postKey's StepResult is dropped, so done gets true
// even for an unknown key.
void FakeDesktop::postKeyIf(std::uint16_t keyCode, std::uint64_t flags,
                            std::function<bool()> stillMeant, std::function<void(bool)> done) {
    if (!stillMeant()) {
        journal_.push_back("key withheld " + describeKey(keyCode, flags));
        answer([done = std::move(done)] { done(false); });
        return;
    }
    postKey(keyCode, flags, [done = std::move(done)](StepResult) { done(true); });
}

// Names set with setKeyName take precedence over the table; an unknown key gives an empty string.
std::string FakeDesktop::keyName(std::uint16_t keyCode) {
    if (const auto named = keyNames_.find(keyCode); named != keyNames_.end()) {
        return named->second;
    }
    const auto key = keyByVirtualCode(keyCode);
    return key ? key->usName : "";
}

void FakeDesktop::setFrontmost(std::optional<RunningApp> app) {
    frontmost_ = std::move(app);
}

void FakeDesktop::scriptCopy(const std::string& identifier, CopyScript script) {
    copyScripts_[identifier] = std::move(script);
}

// Without focus reporting, even a closed window reads Unknown; windows are matched by their window
// number, not their identifier.
FocusState FakeDesktop::focusOf(const RunningApp& app) {
    if (!tellsFocus_) {
        return FocusState::Unknown;
    }
    if (closed_.count(app.window) != 0) {
        return FocusState::Gone;
    }
    return frontmost_ && frontmost_->window == app.window ? FocusState::Holds
                                                          : FocusState::Elsewhere;
}

void FakeDesktop::activate(const RunningApp& app, std::function<void(StepResult)> done) {
    journal_.push_back("activate " + app.identifier);
    // A closed window fails before a refused one is considered.
    const StepResult active = closed_.count(app.window) != 0               ? windowGone()
                              : refusedActivations_.count(app.window) != 0 ? notActivated()
                                                                           : StepResult::ok();
    // Only a successful activation changes the frontmost application.
    if (active) {
        frontmost_ = app;
    }
    answer([done = std::move(done), active] { done(active); });
}

// A closed window stays closed, so later activations of it fail.
void FakeDesktop::closeWindow(const RunningApp& app) {
    closed_.insert(app.window);
    if (frontmost_ && frontmost_->window == app.window) {
        frontmost_.reset();
    }
}

// Takes effect at once, with no answer to wait for.
void FakeDesktop::activateSelf() {
    journal_.push_back("activate self");
    frontmost_ = kSelf;
}

// --- hotkeys and monitors

void FakeDesktop::takeHotkey(std::uint32_t keyCode, std::uint32_t modifiers, std::int32_t code) {
    // Taking the same combination again replaces its log code.
    takenHotkeys_[{keyCode, modifiers}] = code;
}

// The checks run in order, and later ones overwrite refused, so "already registered" wins over
// "taken", which wins over "not available". A logCode of 0 means success, and the journal line
// always shows the code.
HotkeyRegistration FakeDesktop::registerHotkey(std::uint32_t keyCode, std::uint32_t modifiers,
                                               const std::string& name,
                                               std::function<void()> pressed) {
    constexpr std::int32_t kAlreadyRegistered = -9878;
    HotkeyRegistration refused{std::nullopt, {}, 0};
    if (!capabilities_.globalHotkeys) {
        refused = {std::nullopt, "not available here", -1};
    }
    if (const auto taken = takenHotkeys_.find({keyCode, modifiers}); taken != takenHotkeys_.end()) {
        refused = {std::nullopt, "taken by another program", taken->second};
    }
    for (const auto& [handle, registration] : hotkeys_) {
        if (registration.keyCode == keyCode && registration.modifiers == modifiers) {
            refused = {std::nullopt, "already registered", kAlreadyRegistered};
        }
    }
    journal_.push_back("hotkey register " + describeHotkey(keyCode, modifiers) + " \"" + name +
                       "\" -> " + std::to_string(refused.logCode));
    if (refused.logCode != 0) {
        return refused;
    }
    // Handles start at 1 and are never reused.
    const HotkeyHandle handle = nextHotkeyHandle_++;
    hotkeys_[handle] = Registration{keyCode, modifiers, name, std::move(pressed)};
    return HotkeyRegistration{handle, {}, 0};
}

// An unknown handle is journaled and returns false.
bool FakeDesktop::unregisterHotkey(HotkeyHandle handle) {
    const auto found = hotkeys_.find(handle);
    if (found == hotkeys_.end()) {
        journal_.push_back("hotkey unregister unknown");
        return false;
    }
    journal_.push_back("hotkey unregister \"" + found->second.name + "\"");
    hotkeys_.erase(found);
    return true;
}

bool FakeDesktop::pressHotkey(std::uint32_t keyCode, std::uint32_t modifiers) {
    // Stops at the first match in handle order; registration refuses duplicates, so there is at
    // most one.
    for (const auto& [handle, registration] : hotkeys_) {
        if (registration.keyCode == keyCode && registration.modifiers == modifiers) {
            // The callback may register or unregister hotkeys, this one too.
            if (const std::function<void()> pressed = registration.pressed) {
                pressed();
            }
            return true;
        }
    }
    return false;
}

KeyMonitors::MonitorId FakeDesktop::addLocalKeyDownMonitor(
    std::function<bool(const KeyEvent&)> handler) {
    return monitors_.add(std::move(handler));
}

void FakeDesktop::removeMonitor(MonitorId id) {
    monitors_.remove(id);
}

// Runs the monitors at once, not through the queue.
bool FakeDesktop::typeKeyInOwnWindow(KeyEvent event) {
    return monitors_.run(event);
}

}  // namespace platform
