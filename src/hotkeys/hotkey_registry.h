#pragma once

#include "hotkeys/hotkey.h"
#include "hotkeys/hotkey_keys.h"
#include "platform/desktop_services.h"

#include <QObject>

#include <array>
#include <cstdint>
#include <memory>

class SettingsStore;

// The main hotkey (the action menu) and the nine action hotkeys (templates 1
// to 9), each an object of its own: their registration with the desktop,
// and what their presses run, passed on as the registry's own signals.
class HotkeyRegistry : public QObject {
    Q_OBJECT

public:
    using HotkeyConfig = Hotkey::Combination;

    HotkeyRegistry(platform::Hotkeys& desktop, SettingsStore& defaults, QObject* parent = nullptr);
    ~HotkeyRegistry() override;

    // The stored main combination, each part falling back on its own.
    HotkeyConfig currentHotkeyConfig() const;
    void storeHotkeyConfig(HotkeyConfig config);
    // Replaces the main hotkey's registration; logs the status.
    void registerHotkey(std::uint32_t keyCode, std::uint32_t modifiers);
    // Registers the new combination first and only then lets the old one
    // go: when the new one cannot be registered (another program holds it),
    // the old one stays. Logs the status; true when the new one is the hotkey.
    bool replaceHotkey(std::uint32_t keyCode, std::uint32_t modifiers);
    void setupActionHotkeys();
    // The main hotkey and every registered action hotkey.
    void unregisterHotkeys();
    // Whether this desktop lets an application have global hotkeys at all.
    bool globalHotkeysAvailable() const { return desktop_.globalHotkeysAvailable(); }

    MenuHotkey& mainHotkey() { return *main_; }
    // `index` from 0 to 8: the hotkey of template `index`.
    TemplateHotkey& actionHotkey(std::size_t index) { return *actions_.at(index); }
    bool mainHotkeyRegistered() const { return main_->held().has_value(); }
    bool actionHotkeyRegistered(std::size_t index) const {
        return index < actions_.size() && actions_[index]->held().has_value();
    }

signals:
    // The main hotkey was pressed.
    void menuRequested();
    // The action hotkey of template `index` (0-based) was pressed.
    void templateRequested(long long index);

private:
    platform::Hotkeys& desktop_;
    SettingsStore& defaults_;
    std::unique_ptr<MenuHotkey> main_;
    std::array<std::unique_ptr<TemplateHotkey>, kActionHotkeyCodes.size()> actions_;
};
