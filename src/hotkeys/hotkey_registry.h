#pragma once

#include "hotkeys/hotkey_ids.h"
#include "platform/desktop_services.h"

#include <QObject>

#include <array>
#include <cstdint>
#include <optional>

class SettingsStore;

// The main hotkey (the action menu) and the nine action hotkeys (templates 1
// to 9): their registration with the desktop and their handler.
class HotkeyRegistry : public QObject {
    Q_OBJECT

public:
    struct HotkeyConfig {
        std::uint32_t keyCode;
        std::uint32_t modifiers;
    };

    HotkeyRegistry(platform::HotKeys& desktop, SettingsStore& defaults, QObject* parent = nullptr);

    // Installs the handler: a press reaches the signals below through the
    // main queue, never inside the desktop's event delivery.
    void setupHotKey();
    // The stored main combination, each part falling back on its own.
    HotkeyConfig currentHotkeyConfig() const;
    void storeHotkeyConfig(HotkeyConfig config);
    // Replaces the main hotkey's registration; logs the status.
    void registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers);
    // Registers the new combination first and only then lets the old one
    // go: when the new one cannot be registered (another program holds it),
    // the old one stays. Logs the status and returns it (0 on success).
    std::int32_t replaceHotKey(std::uint32_t keyCode, std::uint32_t modifiers);
    void setupActionHotKeys();
    // The main hotkey and every registered action hotkey.
    void unregisterHotKeys();
    // Whether this desktop lets an application have global hotkeys at all.
    bool globalHotKeysAvailable() const { return desktop_.globalHotKeysAvailable(); }

    static constexpr platform::HotKeyID hotKeyID{kHotKeySignature, kMainHotKeyNumber};
    static platform::HotKeyID actionHotKeyID(std::size_t index) {
        return {kHotKeySignature, static_cast<std::uint32_t>(index) + 2};
    }
    bool mainHotKeyRegistered() const { return hotKeyRef_.has_value(); }
    bool actionHotKeyRegistered(std::size_t index) const {
        return index < actionHotKeyRefs_.size() && actionHotKeyRefs_[index].has_value();
    }

signals:
    void mainHotKeyPressed();
    // `number` from 1 to 9: runs template number - 1.
    void actionHotKeyPressed(int number);

private:
    void dispatch(std::uint32_t id);

    platform::HotKeys& desktop_;
    SettingsStore& defaults_;
    std::optional<platform::HotKeyRef> hotKeyRef_;
    HotkeyConfig registered_{};  // what hotKeyRef_ holds
    std::array<std::optional<platform::HotKeyRef>, 9> actionHotKeyRefs_{};
};
