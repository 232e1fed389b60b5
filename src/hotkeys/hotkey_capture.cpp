/*
 * Records a new main hotkey from the keys pressed in the application's own windows, and turns
 * stored combinations into display text. startHotkeyCapture installs a local key-down monitor
 * whose handler is handleKey. Esc cancels. A key without a modifier beeps and keeps recording. Any
 * other key goes to applyHotkey, which asks the registry to register the combination and stores it
 * only on success; stopHotkeyCapture then removes the monitor. Whether a recording is running is
 * held only in monitor_, and the UI learns every change through the three signals.
 */
#include "hotkeys/hotkey_capture.h"

#include "core/log.h"
#include "core/settings_keys.h"

namespace {

namespace KeyFlag = platform::KeyFlag;
namespace HotkeyModifier = platform::HotkeyModifier;

// Same value as platform::KeyCode::Escape; compared against the raw KeyEvent::keyCode, whatever
// modifiers are held.
constexpr std::uint16_t kEscapeKey = 53;

}  // namespace

// Maps each of the four KeyFlag bits to its HotkeyModifier bit; any other bit is dropped. Example:
// Command|Shift (0x120000) gives 0x0100|0x0200 = 0x0300.
std::uint32_t carbonModifiers(std::uint64_t flags) {
    std::uint32_t mask = 0;
    if (flags & KeyFlag::Command) {
        mask |= HotkeyModifier::Command;
    }
    if (flags & KeyFlag::Option) {
        mask |= HotkeyModifier::Option;
    }
    if (flags & KeyFlag::Shift) {
        mask |= HotkeyModifier::Shift;
    }
    if (flags & KeyFlag::Control) {
        mask |= HotkeyModifier::Control;
    }
    return mask;
}

// The order is fixed by these checks, not by the bits' values: mask 0x0300 (Command and Shift)
// gives "⇧⌘".
std::string modifierSymbols(std::uint32_t mask) {
    std::string symbols;
    if (mask & HotkeyModifier::Control) {
        symbols += "⌃";
    }
    if (mask & HotkeyModifier::Option) {
        symbols += "⌥";
    }
    if (mask & HotkeyModifier::Shift) {
        symbols += "⇧";
    }
    if (mask & HotkeyModifier::Command) {
        symbols += "⌘";
    }
    return symbols;
}

std::string keyCodeToString(platform::Keyboard& keyboard, std::uint32_t keyCode) {
    // keyName takes a 16-bit code, so larger codes skip the lookup and fall to the numeric form:
    // 70000 gives "Key 70000".
    const std::string name =
        keyCode <= 0xFFFF ? keyboard.keyName(static_cast<std::uint16_t>(keyCode)) : std::string();
    if (name.empty()) {
        return "Key " + std::to_string(keyCode);
    }
    // Upper-cased through QString so that letters outside ASCII are upper-cased as whole
    // characters, not byte by byte.
    return QString::fromStdString(name).toUpper().toStdString();
}

std::string hotkeyLongName(platform::Keyboard& keyboard, std::uint32_t keyCode,
                           std::uint32_t mask) {
    // Command is the Ctrl key here, Control the Super key.
    std::string text;
    if (mask & HotkeyModifier::Command) {
        text += "Ctrl+";
    }
    if (mask & HotkeyModifier::Option) {
        text += "Alt+";
    }
    if (mask & HotkeyModifier::Shift) {
        text += "Shift+";
    }
    if (mask & HotkeyModifier::Control) {
        text += "Super+";
    }
    const std::string key = keyCodeToString(keyboard, keyCode);
    // A key whose name is a single space is spelled out. With mask 0x0900 (Command and Option)
    // that key reads "Ctrl+Alt+Space".
    return text + (key == " " ? "Space" : key);
}

HotkeyCapture::HotkeyCapture(platform::KeyMonitors& monitors, platform::Keyboard& keyboard,
                             platform::Feedback& feedback, HotkeyRegistry& registry,
                             QObject* parent)
    : QObject(parent),
      monitors_(monitors),
      keyboard_(keyboard),
      feedback_(feedback),
      registry_(registry) {}

// The monitor's handler captures this, so it has to be removed before the object goes.
HotkeyCapture::~HotkeyCapture() {
    if (monitor_) {
        monitors_.removeMonitor(*monitor_);
    }
}

QString HotkeyCapture::currentHotkeyText() const {
    const HotkeyRegistry::HotkeyConfig config = registry_.currentHotkeyConfig();
    return QString::fromStdString(modifierSymbols(config.modifiers) +
                                  keyCodeToString(keyboard_, config.keyCode));
}

QString HotkeyCapture::currentHotkeyLongName() const {
    const HotkeyRegistry::HotkeyConfig config = registry_.currentHotkeyConfig();
    return QString::fromStdString(hotkeyLongName(keyboard_, config.keyCode, config.modifiers));
}

void HotkeyCapture::startHotkeyCapture() {
    // A second start while recording would add a second monitor; it is ignored instead.
    if (monitor_) {
        return;
    }
    // Nothing recorded here could ever be registered: say where keys are bound.
    if (!registry_.globalHotkeysAvailable()) {
        emit failureChanged(QStringLiteral(
            "На этом рабочем столе приложения не назначают себе горячие клавиши: назначьте "
            "клавишу команде «quilloai --menu» в настройках клавиатуры рабочего стола"));
        return;
    }
    // The monitor lives no longer than this object (removed in its destructor).
    monitor_ = monitors_.addLocalKeyDownMonitor(
        [this](const platform::KeyEvent& event) { return handleKey(event); });
    // Clears the message left by an earlier failed recording.
    emit failureChanged(QString());
    emit buttonTitleChanged(QStringLiteral("Нажмите..."));
    emit labelTextChanged(QString::fromUtf8(kRecordingPrompt));
}

// Returns true to swallow the key. It returns false only once the monitor is gone, so keys then
// reach the window.
bool HotkeyCapture::handleKey(const platform::KeyEvent& event) {
    if (!monitor_) {
        return false;
    }
    if (event.keyCode == kEscapeKey) {
        stopHotkeyCapture(true);
        return true;
    }
    // Only the four hotkey modifiers count. A press carrying nothing but other flags is treated as
    // having no modifier.
    const std::uint64_t flags = event.modifierFlags & KeyFlag::All;
    if (flags == 0) {
        feedback_.beep();  // the user tries again
        return true;
    }
    // Applied before stopping: stopHotkeyCapture(false) leaves alone the label that applyHotkey
    // has just set.
    applyHotkey(event.keyCode, flags);
    stopHotkeyCapture(false);
    return true;
}

void HotkeyCapture::applyHotkey(std::uint16_t keyCode, std::uint64_t flags) {
    const std::uint32_t mask = carbonModifiers(flags);
    // Stored only after the registry accepts the combination, so the settings do not take a
    // combination it refused. On refusal the label goes back to the stored one, and the message
    // names the refused combination.
    if (registry_.replaceHotkey(keyCode, mask)) {
        registry_.storeHotkeyConfig({keyCode, mask});
        emit labelTextChanged(currentHotkeyText());
        return;
    }
    emit labelTextChanged(currentHotkeyText());
    emit failureChanged(
        QString::fromStdString(modifierSymbols(mask) + keyCodeToString(keyboard_, keyCode)) +
        QStringLiteral(" занята другой программой или системой; осталась прежняя комбинация"));
}

// Safe to call when not recording: the button title is reset anyway. Only a cancel rewrites the
// label, because a finished recording has already set it.
void HotkeyCapture::stopHotkeyCapture(bool cancelled) {
    if (monitor_) {
        monitors_.removeMonitor(*monitor_);
        monitor_.reset();
    }
    emit buttonTitleChanged(QStringLiteral("Изменить"));
    if (cancelled) {
        emit labelTextChanged(currentHotkeyText());
    }
}
