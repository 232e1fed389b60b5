#include "hotkeys/hotkey_registry.h"

#include "core/log.h"
#include "core/settings_keys.h"

#include <QPointer>

HotkeyRegistry::HotkeyRegistry(platform::HotKeys& desktop, SettingsStore& defaults, QObject* parent)
    : QObject(parent), desktop_(desktop), defaults_(defaults) {}

void HotkeyRegistry::setupHotKey() {
    QPointer<HotkeyRegistry> self(this);
    desktop_.setHotKeyHandler([self](platform::HotKeyID id) {
        if (!self || id.signature != kHotKeySignature) {
            return;
        }
        QMetaObject::invokeMethod(
            self,
            [self, number = id.id] {
                if (self) {
                    self->dispatch(number);
                }
            },
            Qt::QueuedConnection);
    });
}

void HotkeyRegistry::dispatch(std::uint32_t id) {
    if (id == kMainHotKeyNumber) {
        log("Нажата горячая клавиша");
        emit mainHotKeyPressed();
    } else if (id >= 2 && id <= 10) {
        emit actionHotKeyPressed(static_cast<int>(id) - 1);
    }
}

HotkeyRegistry::HotkeyConfig HotkeyRegistry::currentHotkeyConfig() const {
    return {settings::read(defaults_, settings::hotkeyKeyCode),
            settings::read(defaults_, settings::hotkeyModifiers)};
}

void HotkeyRegistry::storeHotkeyConfig(HotkeyConfig config) {
    defaults_.setInteger(settings::hotkeyKeyCode.name, config.keyCode);
    defaults_.setInteger(settings::hotkeyModifiers.name, config.modifiers);
}

void HotkeyRegistry::registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers) {
    if (hotKeyRef_) {
        desktop_.unregisterHotKey(*hotKeyRef_);
        hotKeyRef_.reset();
    }
    const platform::HotKeyRegistration registration =
        desktop_.registerHotKey(keyCode, modifiers, hotKeyID);
    hotKeyRef_ = registration.ref;
    registered_ = {keyCode, modifiers};
    log("Статус регистрации горячей клавиши: " + std::to_string(registration.status));
}

std::int32_t HotkeyRegistry::replaceHotKey(std::uint32_t keyCode, std::uint32_t modifiers) {
    if (hotKeyRef_ && registered_.keyCode == keyCode && registered_.modifiers == modifiers) {
        log("Статус регистрации горячей клавиши: 0");
        return 0;  // already this combination
    }
    const platform::HotKeyRegistration registration =
        desktop_.registerHotKey(keyCode, modifiers, hotKeyID);
    log("Статус регистрации горячей клавиши: " + std::to_string(registration.status));
    if (!registration.ref) {
        return registration.status != 0 ? registration.status : -1;
    }
    if (hotKeyRef_) {
        desktop_.unregisterHotKey(*hotKeyRef_);
    }
    hotKeyRef_ = registration.ref;
    registered_ = {keyCode, modifiers};
    return 0;
}

void HotkeyRegistry::setupActionHotKeys() {
    for (std::size_t i = 0; i < kActionHotKeyCodes.size(); ++i) {
        const platform::HotKeyRegistration registration = desktop_.registerHotKey(
            kActionHotKeyCodes[i], kActionHotKeyModifiers, actionHotKeyID(i));
        actionHotKeyRefs_[i] = registration.ref;
        log("Регистрация горячей клавиши действия " + std::to_string(i + 1) +
            " статус: " + std::to_string(registration.status));
    }
}

void HotkeyRegistry::unregisterHotKeys() {
    if (hotKeyRef_) {
        desktop_.unregisterHotKey(*hotKeyRef_);
        hotKeyRef_.reset();
    }
    for (std::optional<platform::HotKeyRef>& ref : actionHotKeyRefs_) {
        if (ref) {
            desktop_.unregisterHotKey(*ref);
            ref.reset();
        }
    }
}
