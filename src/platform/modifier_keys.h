#pragma once

#include "platform/desktop_services.h"

#include <QtCore/qnamespace.h>

#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon-names.h>

#include <linux/input-event-codes.h>

#include <cstdint>

namespace platform {

// One modifier of a synthetic key or a key event, as each desktop names it.
// Qt reads Ctrl as Control and Super as Meta; here Ctrl is Command, Alt is
// Option, Super is Control and Shift is Shift.
struct ModifierKey {
    std::uint64_t flag;       // the KeyFlag bit
    Qt::KeyboardModifier qt;  // Qt's reading of it
    const char* xkbName;      // the XKB modifier it sets
    std::uint32_t keysym;     // its left key's symbol
    std::uint16_t evdevCode;  // its left key, where the layout does not say
};

// Every modifier, in the order a stroke presses them.
inline constexpr ModifierKey kModifierKeys[] = {
    {KeyFlag::Command, Qt::ControlModifier, XKB_MOD_NAME_CTRL, XKB_KEY_Control_L, KEY_LEFTCTRL},
    {KeyFlag::Option, Qt::AltModifier, XKB_MOD_NAME_ALT, XKB_KEY_Alt_L, KEY_LEFTALT},
    {KeyFlag::Control, Qt::MetaModifier, XKB_MOD_NAME_LOGO, XKB_KEY_Super_L, KEY_LEFTMETA},
    {KeyFlag::Shift, Qt::ShiftModifier, XKB_MOD_NAME_SHIFT, XKB_KEY_Shift_L, KEY_LEFTSHIFT},
};

// The modifier of one KeyFlag bit; `flag` is one of kModifierKeys' flags.
constexpr const ModifierKey& modifierKeyOf(std::uint64_t flag) {
    for (const ModifierKey& modifier : kModifierKeys) {
        if (modifier.flag == flag) {
            return modifier;
        }
    }
    return kModifierKeys[0];  // not reached for a KeyFlag bit
}

// The KeyFlag bits of Qt's modifiers.
inline std::uint64_t keyFlagsOf(Qt::KeyboardModifiers modifiers) {
    std::uint64_t flags = 0;
    for (const ModifierKey& modifier : kModifierKeys) {
        if (modifiers & modifier.qt) {
            flags |= modifier.flag;
        }
    }
    return flags;
}

}  // namespace platform
