#pragma once

#include "hotkeys/hotkey_registry.h"
#include "platform/desktop_services.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>

// The modifier mask a hotkey is registered and stored with, from a key
// event's modifier flags: Command, Option, Shift and Control; others dropped.
std::uint32_t carbonModifiers(std::uint64_t flags);
// "⌃", "⌥", "⇧", "⌘" for the modifiers of `mask`, always in that order.
std::string modifierSymbols(std::uint32_t mask);
// The name of the key on the current layout, upper-cased ("K", "Ф", " "),
// or "Key " and its code when the layout names nothing.
std::string keyCodeToString(platform::Keyboard& keyboard, std::uint32_t keyCode);
// The same combination as a Linux user names it: "Ctrl+Alt+Super+Space".
std::string hotkeyLongName(platform::Keyboard& keyboard, std::uint32_t keyCode, std::uint32_t mask);

// Records a new main hotkey: the next key pressed in one of QuilloAI's own
// windows together with at least one modifier. Esc cancels; a key without a
// modifier beeps and keeps recording. The new combination replaces the old
// one only once it is registered: a combination another program holds
// leaves the old one registered and stored, and says so.
class HotkeyCapture : public QObject {
    Q_OBJECT

public:
    HotkeyCapture(platform::KeyMonitors& monitors, platform::Keyboard& keyboard,
                  platform::Feedback& feedback, HotkeyRegistry& registry,
                  QObject* parent = nullptr);
    ~HotkeyCapture() override;

    bool isRecordingHotkey() const { return monitor_.has_value(); }
    // The stored main combination as symbols and key name: "⌃⌥⌘ ".
    QString currentHotkeyText() const;
    QString currentHotkeyLongName() const;

    // Starts recording (nothing when already recording). The main hotkey
    // stays registered meanwhile.
    void startHotkeyCapture();
    // Ends recording; `cancelled` puts the stored combination back into the label.
    void stopHotkeyCapture(bool cancelled);
    // Registers and stores `keyCode` with the modifiers of `flags`.
    void applyHotkey(std::uint16_t keyCode, std::uint64_t flags);

signals:
    // "Нажмите..." while recording, else "Изменить".
    void buttonTitleChanged(const QString& title);
    // What the hotkey label shows: the prompt while recording, else the combination.
    void labelTextChanged(const QString& text);
    // Why the last recorded combination did not become the hotkey; empty
    // when it did, or when a recording starts.
    void failureChanged(const QString& text);

private:
    bool handleKey(const platform::KeyEvent& event);

    platform::KeyMonitors& monitors_;
    platform::Keyboard& keyboard_;
    platform::Feedback& feedback_;
    HotkeyRegistry& registry_;
    std::optional<platform::KeyMonitors::MonitorId> monitor_;
};

inline constexpr const char* kRecordingPrompt = "Нажмите комбинацию (Esc — отмена)";
