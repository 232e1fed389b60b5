/*
 * Owns the main (menu) hotkey and one template hotkey per entry of kActionHotkeyCodes, and
 * forwards their press signals as the registry's own. The main combination is kept in the
 * SettingsStore as two integers. registerHotkey releases before taking the new one. replaceHotkey
 * takes the new one without releasing first and reports the outcome. setupActionHotkeys and
 * unregisterHotkeys act on all of them together.
 */
#include "hotkeys/hotkey_registry.h"

#include "core/log.h"
#include "core/settings_keys.h"

HotkeyRegistry::HotkeyRegistry(platform::Hotkeys& desktop, SettingsStore& defaults, QObject* parent)
    : QObject(parent),
      desktop_(desktop),
      defaults_(defaults),
      main_(std::make_unique<MenuHotkey>(desktop)) {
    connect(main_.get(), &MenuHotkey::menuRequested, this, &HotkeyRegistry::menuRequested);
    // actions_ has one slot per entry of kActionHotkeyCodes, nine in all. Slot i is given i as its
    // template index, which templateRequested carries.
    for (std::size_t i = 0; i < actions_.size(); ++i) {
        actions_[i] = std::make_unique<TemplateHotkey>(desktop, static_cast<long long>(i));
        connect(actions_[i].get(), &TemplateHotkey::templateRequested, this,
                &HotkeyRegistry::templateRequested);
    }
}

HotkeyRegistry::~HotkeyRegistry() = default;

HotkeyRegistry::HotkeyConfig HotkeyRegistry::currentHotkeyConfig() const {
    return {settings::read(defaults_, settings::hotkeyKeyCode),
            settings::read(defaults_, settings::hotkeyModifiers)};
}

// Two separate writes, without any check; callers store only a combination the registry has
// accepted.
void HotkeyRegistry::storeHotkeyConfig(HotkeyConfig config) {
    defaults_.setInteger(settings::hotkeyKeyCode.name, config.keyCode);
    defaults_.setInteger(settings::hotkeyModifiers.name, config.modifiers);
}

void HotkeyRegistry::registerHotkey(std::uint32_t keyCode, std::uint32_t modifiers) {
    // The old combination is released before the new one is tried, so a refused take is not
    // followed by any attempt to take the old one back.
    main_->release();
    const platform::HotkeyRegistration registration = main_->take({keyCode, modifiers});
    logAt(registration.registered() ? LogLevel::info : LogLevel::warning,
          "Статус регистрации горячей клавиши: " + std::to_string(registration.logCode));
}

bool HotkeyRegistry::replaceHotkey(std::uint32_t keyCode, std::uint32_t modifiers) {
    // Compares the held combination, if any, with the requested one. When they are equal the
    // hotkey is not registered again, and the log shows the same status 0 as a successful
    // registration.
    if (main_->held() == HotkeyConfig{keyCode, modifiers}) {
        log("Статус регистрации горячей клавиши: 0");
        return true;  // already this combination
    }
    const platform::HotkeyRegistration registration = main_->take({keyCode, modifiers});
    logAt(registration.registered() ? LogLevel::info : LogLevel::warning,
          "Статус регистрации горячей клавиши: " + std::to_string(registration.logCode));
    return registration.registered();
}

void HotkeyRegistry::setupActionHotkeys() {
    for (std::size_t i = 0; i < actions_.size(); ++i) {
        // Slot i takes kActionHotkeyCodes[i] with the fixed modifiers. The log counts from 1: i =
        // 0 is logged as hotkey 1, with key code 18.
        const platform::HotkeyRegistration registration =
            actions_[i]->take({kActionHotkeyCodes[i], kActionHotkeyModifiers});
        logAt(registration.registered() ? LogLevel::info : LogLevel::warning,
              "Регистрация горячей клавиши действия " + std::to_string(i + 1) +
                  " статус: " + std::to_string(registration.logCode));
    }
}

void HotkeyRegistry::unregisterHotkeys() {
    main_->release();
    for (const std::unique_ptr<TemplateHotkey>& action : actions_) {
        action->release();
    }
}
