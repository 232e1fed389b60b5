#include "templates/global_hotkeys.h"

#include "app/app_delegate.h"
#include "core/log.h"
#include "core/settings_keys.h"

#include <QCoreApplication>
#include <QPointer>

// Registers the desktop's global hot keys and routes their presses into the application.
// setupHotKey installs one handler that filters presses by signature and queues each one on the
// application's event loop, then runs it through runPipelineStep, where runHotKeyAction opens the
// menu or runs a numbered query action. registerHotKey replaces the main key's registration,
// setupActionHotKeys registers the numbered keys, and unregisterHotKeys releases whichever refs
// are held.
void AppDelegate::setupHotKey() {
    QPointer<AppDelegate> self(this);
    desktop.setHotKeyHandler([self](platform::HotKeyID id) {
        // The handler can outlive the delegate, and QPointer is null then; presses with another
        // signature are ignored.
        if (!self || id.signature != kHotKeySignature) {
            return;
        }
        // Never run the action inside the desktop's event delivery.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, id] {
                if (self) {
                    // self is checked at every hop because the delegate may be destroyed between
                    // queueing the work and running it.
                    self->runPipelineStep([self, id] {
                        if (self) {
                            self->runHotKeyAction(id.id);
                        }
                    });
                }
            },
            Qt::QueuedConnection);
    });
}

void AppDelegate::runHotKeyAction(std::uint32_t number) {
    if (number == kMainHotKeyNumber) {
        log("Нажата горячая клавиша");
        showActionMenu();
    } else if (number >= 2 && number <= 10) {
        handleQueryAction(static_cast<long long>(number) - 2);
    }
}

AppDelegate::HotkeyConfig AppDelegate::currentHotkeyConfig() const {
    return {settings::read(defaults, settings::hotkeyKeyCode),
            settings::read(defaults, settings::hotkeyModifiers)};
}

void AppDelegate::registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers) {
    // The old registration is released first, so re-registering does not leave the previous key
    // combination active.
    if (hotKeyRef) {
        desktop.unregisterHotKey(*hotKeyRef);
        hotKeyRef.reset();
    }
    const platform::HotKeyRegistration registration =
        desktop.registerHotKey(keyCode, modifiers, hotKeyID);
    // The status is only logged; hotKeyRef takes whatever ref the registration returned.
    hotKeyRef = registration.ref;
    log("Статус регистрации горячей клавиши: " + std::to_string(registration.status));
}

void AppDelegate::setupActionHotKeys() {
    for (std::size_t i = 0; i < kActionHotKeyCodes.size(); ++i) {
        const platform::HotKeyRegistration registration = desktop.registerHotKey(
            kActionHotKeyCodes[i], kActionHotKeyModifiers, actionHotKeyIDs[i]);
        actionHotKeyRefs[i] = registration.ref;
        log("Регистрация горячей клавиши действия " + std::to_string(i + 1) +
            " статус: " + std::to_string(registration.status));
    }
}

void AppDelegate::unregisterHotKeys() {
    if (hotKeyRef) {
        desktop.unregisterHotKey(*hotKeyRef);
    }
    for (const std::optional<platform::HotKeyRef>& ref : actionHotKeyRefs) {
        if (ref) {
            desktop.unregisterHotKey(*ref);
        }
    }
}
