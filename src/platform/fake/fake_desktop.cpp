#include "platform/fake/fake_desktop.h"

#include "platform/key_codes.h"

#include <algorithm>
#include <utility>

namespace platform {
namespace {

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

std::string FakeDesktop::describeKey(std::uint16_t keyCode, std::uint64_t flags) {
    return withModifiers(keyLabel(keyCode), flags & KeyFlag::Control, flags & KeyFlag::Option,
                         flags & KeyFlag::Shift, flags & KeyFlag::Command);
}

std::string FakeDesktop::describeHotKey(std::uint32_t keyCode, std::uint32_t modifiers) {
    return withModifiers(keyLabel(static_cast<std::uint16_t>(keyCode)),
                         modifiers & HotKeyModifier::Control, modifiers & HotKeyModifier::Option,
                         modifiers & HotKeyModifier::Shift, modifiers & HotKeyModifier::Command);
}

std::vector<std::string> FakeDesktop::pastes(const std::string& identifier) const {
    const auto found = pastes_.find(identifier);
    return found == pastes_.end() ? std::vector<std::string>{} : found->second;
}

// --- clock and scheduling

void FakeDesktop::schedule(std::int64_t dueMs, std::function<void()> action, bool isTimer,
                           TimerId id) {
    scheduled_[id] = Scheduled{dueMs, nextOrder_++, std::move(action), isTimer};
}

std::optional<std::int64_t> FakeDesktop::nextDesktopEventMs() const {
    std::optional<std::int64_t> next;
    for (const auto& [id, item] : scheduled_) {
        if (!item.isTimer && (!next || item.dueMs < *next)) {
            next = item.dueMs;
        }
    }
    return next;
}

void FakeDesktop::runUntil(std::int64_t untilMs, bool runTimers) {
    for (;;) {
        auto due = scheduled_.end();
        for (auto it = scheduled_.begin(); it != scheduled_.end(); ++it) {
            const Scheduled& item = it->second;
            if (item.dueMs > untilMs || (item.isTimer && !runTimers)) {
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
        nowMs_ = std::max(nowMs_, due->second.dueMs);
        std::function<void()> action = std::move(due->second.action);
        scheduled_.erase(due);
        action();
    }
    nowMs_ = std::max(nowMs_, untilMs);
}

void FakeDesktop::advance(int ms) {
    runUntil(nowMs_ + std::max(ms, 0), /*runTimers=*/true);
}

std::size_t FakeDesktop::pendingTimerCount() const {
    return static_cast<std::size_t>(
        std::count_if(scheduled_.begin(), scheduled_.end(),
                      [](const auto& entry) { return entry.second.isTimer; }));
}

void FakeDesktop::sleepMs(int ms) {
    journal_.push_back("sleep " + std::to_string(ms));
    runUntil(nowMs_ + std::max(ms, 0), /*runTimers=*/false);
}

Clock::TimerId FakeDesktop::startSingleShotTimer(int ms, std::function<void()> fired) {
    const TimerId id = nextOrder_;
    schedule(nowMs_ + std::max(ms, 0), std::move(fired), /*isTimer=*/true, id);
    return id;
}

void FakeDesktop::cancelTimer(TimerId id) {
    const auto found = scheduled_.find(id);
    if (found != scheduled_.end() && found->second.isTimer) {
        scheduled_.erase(found);
    }
}

// --- clipboard

std::optional<std::string> FakeDesktop::string() {
    if (clipboardReadHook_) {
        clipboardReadHook_();
    }
    return clipboardText_;
}

void FakeDesktop::clearContents() {
    journal_.push_back("clipboard clear");
    ++changeCount_;
    clipboardText_.reset();
}

void FakeDesktop::setString(const std::string& text) {
    journal_.push_back("clipboard set " + text);
    ++changeCount_;
    clipboardText_ = text;
    pasteTaken_ = false;
}

bool FakeDesktop::waitUntilPasteTaken(int timeoutMs) {
    const std::int64_t deadline = nowMs_ + std::max(timeoutMs, 0);
    while (!pasteTaken_) {
        const auto next = nextDesktopEventMs();
        if (!next || *next > deadline) {
            runUntil(deadline, /*runTimers=*/false);
            break;
        }
        runUntil(*next, /*runTimers=*/false);
    }
    journal_.push_back(pasteTaken_ ? "wait paste taken" : "wait paste taken: timeout");
    return pasteTaken_;
}

bool FakeDesktop::requestInputMonitoring() {
    inputMonitoring_ = inputMonitoring_ || grantOnRequest_;
    return inputMonitoring_;
}

void FakeDesktop::changeClipboardExternally(std::optional<std::string> text) {
    ++changeCount_;
    clipboardText_ = std::move(text);
}

void FakeDesktop::sleepUntilClipboardEvent(int maxMs) {
    if (maxMs <= 0) {
        return;
    }
    std::int64_t until = nowMs_ + maxMs;
    if (const auto next = nextDesktopEventMs(); next && *next < until) {
        until = std::max(*next, nowMs_);
    }
    runUntil(until, /*runTimers=*/false);
}

// --- keys and applications

void FakeDesktop::postKey(std::uint16_t keyCode, std::uint64_t flags) {
    const std::string key = describeKey(keyCode, flags);
    journal_.push_back("key down " + key);
    journal_.push_back("key up " + key);
    if (!frontmost_ || (flags & KeyFlag::All) != KeyFlag::Command) {
        return;
    }
    const std::string target = frontmost_->identifier;
    if (keyCode == KeyCode::C) {
        const auto script = copyScripts_.find(target);
        if (script == copyScripts_.end() || !script->second.changesClipboard) {
            return;
        }
        const CopyScript copy = script->second;
        schedule(
            nowMs_ + std::max(copy.delayMs, 0),
            [this, text = copy.text] { changeClipboardExternally(text); },
            /*isTimer=*/false, nextOrder_);
    } else if (keyCode == KeyCode::V && clipboardText_ && pasteFetchDelayMs_) {
        // The target fetches the text a little later, as a real one does.
        schedule(
            nowMs_ + std::max(*pasteFetchDelayMs_, 0),
            [this, target] {
                if (clipboardText_) {
                    pastes_[target].push_back(*clipboardText_);
                }
                pasteTaken_ = true;
            },
            /*isTimer=*/false, nextOrder_);
    }
}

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

void FakeDesktop::activate(const RunningApp& app) {
    journal_.push_back("activate " + app.identifier);
    frontmost_ = app;
}

void FakeDesktop::activateSelf() {
    journal_.push_back("activate self");
    frontmost_ = kSelf;
}

// --- hotkeys and monitors

void FakeDesktop::takeHotKey(std::uint32_t keyCode, std::uint32_t modifiers, std::int32_t status) {
    takenHotKeys_[{keyCode, modifiers}] = status;
}

HotKeyRegistration FakeDesktop::registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers,
                                               HotKeyID id) {
    constexpr std::int32_t kAlreadyRegistered = -9878;
    std::int32_t status = 0;
    if (const auto taken = takenHotKeys_.find({keyCode, modifiers}); taken != takenHotKeys_.end()) {
        status = taken->second;
    }
    for (const auto& [ref, registration] : hotKeys_) {
        if (registration.keyCode == keyCode && registration.modifiers == modifiers) {
            status = kAlreadyRegistered;
        }
    }
    journal_.push_back("hotkey register " + describeHotKey(keyCode, modifiers) + " #" +
                       std::to_string(id.id) + " -> " + std::to_string(status));
    if (status != 0) {
        return HotKeyRegistration{status, std::nullopt};
    }
    const HotKeyRef ref = nextHotKeyRef_++;
    hotKeys_[ref] = Registration{keyCode, modifiers, id};
    return HotKeyRegistration{0, ref};
}

std::int32_t FakeDesktop::unregisterHotKey(HotKeyRef ref) {
    constexpr std::int32_t kInvalidHotKey = -9876;
    const auto found = hotKeys_.find(ref);
    if (found == hotKeys_.end()) {
        journal_.push_back("hotkey unregister unknown");
        return kInvalidHotKey;
    }
    journal_.push_back("hotkey unregister #" + std::to_string(found->second.id.id));
    hotKeys_.erase(found);
    return 0;
}

void FakeDesktop::setHotKeyHandler(std::function<void(HotKeyID)> handler) {
    hotKeyHandler_ = std::move(handler);
}

bool FakeDesktop::pressHotKey(std::uint32_t keyCode, std::uint32_t modifiers) {
    for (const auto& [ref, registration] : hotKeys_) {
        if (registration.keyCode == keyCode && registration.modifiers == modifiers) {
            if (hotKeyHandler_) {
                hotKeyHandler_(registration.id);
            }
            return true;
        }
    }
    return false;
}

KeyMonitors::MonitorId FakeDesktop::addLocalKeyDownMonitor(
    std::function<bool(const KeyEvent&)> handler) {
    const MonitorId id = nextMonitorId_++;
    monitors_[id] = std::move(handler);
    return id;
}

void FakeDesktop::removeMonitor(MonitorId id) {
    monitors_.erase(id);
}

bool FakeDesktop::typeKeyInOwnWindow(KeyEvent event) {
    // Copies: a handler may remove monitors while it runs.
    std::vector<std::function<bool(const KeyEvent&)>> handlers;
    for (auto it = monitors_.rbegin(); it != monitors_.rend(); ++it) {
        handlers.push_back(it->second);
    }
    for (const auto& handler : handlers) {
        if (handler(event)) {
            return true;
        }
    }
    return false;
}

}  // namespace platform
