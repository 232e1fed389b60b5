/*
 * Registers a global hotkey with the desktop and routes each press through the Qt event queue to
 * the subclass's run(). A Hotkey holds at most one handle, and release() is the only place it is
 * unregistered, both on replacement and on destruction.
 */
#include "hotkeys/hotkey.h"

#include "core/log.h"

#include <QPointer>

Hotkey::Hotkey(platform::Hotkeys& desktop, std::string name, QObject* parent)
    : QObject(parent), desktop_(desktop), name_(std::move(name)) {}

Hotkey::~Hotkey() {
    release();
}

platform::HotkeyRegistration Hotkey::take(Combination combination) {
    // The QPointer becomes null once this Hotkey is destroyed, so a press after that, checked both
    // when the desktop calls and when the queued call runs, does nothing.
    const QPointer<Hotkey> self(this);
    platform::HotkeyRegistration registration =
        desktop_.registerHotkey(combination.keyCode, combination.modifiers, name_, [self] {
            if (!self) {
                return;
            }
            QMetaObject::invokeMethod(
                self.data(),
                [self] {
                    if (self) {
                        self->run();
                    }
                },
                Qt::QueuedConnection);
        });
    // Only a registered combination replaces the one held; release() runs first so the old handle
    // is unregistered before handle_ is overwritten.
    if (registration.registered()) {
        release();
        handle_ = registration.handle;
        held_ = combination;
    }
    return registration;
}

void Hotkey::release() {
    if (handle_) {
        desktop_.unregisterHotkey(*handle_);
        handle_.reset();
        held_.reset();
    }
}

// The desktop's shortcut settings list the hotkeys by these names: the main
// one 1, the action hotkeys 2 to 10.
MenuHotkey::MenuHotkey(platform::Hotkeys& desktop, QObject* parent)
    : Hotkey(desktop, "QuilloAI 1", parent) {}

void MenuHotkey::run() {
    log("Нажата горячая клавиша");
    emit menuRequested();
}

TemplateHotkey::TemplateHotkey(platform::Hotkeys& desktop, long long index, QObject* parent)
    : Hotkey(desktop, "QuilloAI " + std::to_string(index + 2), parent), index_(index) {}

void TemplateHotkey::run() {
    emit templateRequested(index_);
}
