#include "platform/wayland/key_names.h"

#include <QString>

#include <xkbcommon/xkbcommon.h>

#include <array>
#include <optional>

namespace platform::wayland {

namespace {

// The keysym of the key in the first layout, without modifiers; nothing
// when the key has none.
std::optional<xkb_keysym_t> plainKeysym(xkb_keymap* keymap, std::uint16_t evdevCode) {
    const xkb_keysym_t* syms = nullptr;
    const int count = xkb_keymap_key_get_syms_by_level(keymap, evdevCode + 8, 0, 0, &syms);
    if (count <= 0) {
        return std::nullopt;
    }
    return syms[0];
}

}  // namespace

std::string keyNameOn(xkb_keymap* keymap, std::uint16_t evdevCode) {
    const std::optional<xkb_keysym_t> sym = plainKeysym(keymap, evdevCode);
    if (!sym) {
        return {};
    }
    std::array<char, 16> utf8{};
    if (xkb_keysym_to_utf8(*sym, utf8.data(), utf8.size()) <= 0) {
        return {};
    }
    const QString text = QString::fromUtf8(utf8.data());
    // Return, Tab, Backspace, Escape and Delete "type" control characters;
    // a label cannot show them.
    if (text.isEmpty() || (text.size() == 1 && (text[0].unicode() < 0x20 || text[0] == u'\x7f'))) {
        return {};
    }
    return text.toUpper().toStdString();
}

std::string keysymNameOn(xkb_keymap* keymap, std::uint16_t evdevCode) {
    const std::optional<xkb_keysym_t> sym = plainKeysym(keymap, evdevCode);
    if (!sym) {
        return {};
    }
    std::array<char, 64> name{};
    if (xkb_keysym_get_name(*sym, name.data(), name.size()) <= 0) {
        return {};
    }
    return name.data();
}

xkb_keymap* compileUsKeymap(xkb_context* context) {
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    return xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
}

}  // namespace platform::wayland
