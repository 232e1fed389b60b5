#pragma once

#include <cstdint>
#include <string>

struct xkb_context;
struct xkb_keymap;

namespace platform::wayland {

// What the evdev key `evdevCode` types on `keymap` without modifiers,
// upper-cased; empty when it types nothing a label can show.
std::string keyNameOn(xkb_keymap* keymap, std::uint16_t evdevCode);

// The keysym name (xkbcommon's: "a", "1", "space", "F5") of what the key
// types on `keymap` without modifiers; empty when it has none.
std::string keysymNameOn(xkb_keymap* keymap, std::uint16_t evdevCode);

// The default "us" layout, from the rules every desktop uses; nothing when
// it cannot be compiled.
xkb_keymap* compileUsKeymap(xkb_context* context);

}  // namespace platform::wayland
