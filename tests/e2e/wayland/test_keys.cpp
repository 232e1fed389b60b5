// quillo-test-keys: the user's hands on a Wayland desktop for the end-to-end
// tests. One virtual keyboard with a whole US keymap, created once and kept
// for the whole run: a keyboard made afresh for each stroke (as wtype does)
// makes the compositor switch keymaps before every stroke, and the first key
// after such a switch was seen lost in foot.
//
// Commands, one a line on standard input:
//   key COMBO...   each COMBO ("ctrl+shift+r", "Down", "ctrl+alt+super+1"):
//                  its modifiers pressed, the key pressed and released, the
//                  modifiers released
//   type TEXT      the characters of TEXT (those of the US layout), one by one
// Each command is answered with one line on standard output once the
// compositor has received its events (a round trip): "ok" or "error: why".
#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Filled by onGlobal during main's first round trip; main needs both to be set.
struct Globals {
    wl_seat* seat = nullptr;
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
};

void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
              std::uint32_t) {
    auto* globals = static_cast<Globals*>(data);
    // Only the first announced seat is bound; a manager announced again replaces the earlier
    // binding.
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && globals->seat == nullptr) {
        globals->seat =
            static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
        globals->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
}

void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

// A key of the keymap: its evdev code and whether Shift gives the wanted symbol.
struct Key {
    // xkb keycodes are evdev codes plus 8; keyFor subtracts that offset.
    std::uint32_t evdev = 0;
    bool shifted = false;
};

// Sends key events to the virtual keyboard. held_ mirrors the modifier mask last sent, and a
// modifiers event goes out only when that mask changes.
class Keyboard {
public:
    Keyboard(wl_display* display, zwp_virtual_keyboard_v1* keyboard, xkb_keymap* keymap)
        : display_(display), keyboard_(keyboard), keymap_(keymap) {
        // Each mask is one bit at the modifier's index in the keymap; for example, index 2 gives
        // the mask 4.
        shift_ = 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
        ctrl_ = 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL);
        alt_ = 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_ALT);
        super_ = 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_LOGO);
    }

    // "ctrl+shift+r": false (and `why`) when a name is unknown.
    bool combo(const std::string& text, std::string* why) {
        std::vector<std::string> parts;
        std::stringstream stream(text);
        // Splitting on '+' turns "ctrl+shift+r" into ctrl, shift and r. Every part but the last
        // must be a modifier name.
        for (std::string part; std::getline(stream, part, '+');) {
            parts.push_back(part);
        }
        if (parts.empty()) {
            *why = "empty combination";
            return false;
        }
        std::vector<std::pair<Key, std::uint32_t>> modifiers;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const std::optional<std::pair<const char*, std::uint32_t>> modifier =
                modifierNamed(parts[i]);
            if (!modifier) {
                *why = "unknown modifier " + parts[i];
                return false;
            }
            const std::optional<Key> key =
                keyFor(xkb_keysym_from_name(modifier->first, XKB_KEYSYM_NO_FLAGS));
            if (!key) {
                *why = std::string("no key for ") + modifier->first;
                return false;
            }
            modifiers.emplace_back(*key, modifier->second);
        }
        xkb_keysym_t symbol = xkb_keysym_from_name(parts.back().c_str(), XKB_KEYSYM_NO_FLAGS);
        if (symbol == XKB_KEY_NoSymbol) {
            // An exact keysym name is tried first, then a case-insensitive lookup, so "return"
            // still finds Return.
            symbol = xkb_keysym_from_name(parts.back().c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
        }
        const std::optional<Key> key = symbol == XKB_KEY_NoSymbol ? std::nullopt : keyFor(symbol);
        if (!key) {
            *why = "no key for " + parts.back();
            return false;
        }
        std::uint32_t held = 0;
        // Modifiers go down in the order given, and the mask grows with each one. For ctrl+shift,
        // Control_L goes down under ctrl, then Shift_L under ctrl|shift.
        for (const auto& [modifierKey, mask] : modifiers) {
            held |= mask;
            press(modifierKey.evdev, true, held);
        }
        // A symbol that needs Shift and was not asked with it gets it.
        const bool addShift = key->shifted && !(held & shift_);
        // For "ctrl+A", A is found only at level 1, so the stroke gets ctrl|shift even though only
        // ctrl was pressed.
        stroke(key->evdev, held | (addShift ? shift_ : 0));
        // Modifiers are released in reverse order, and the mask shrinks after each release.
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
            held &= ~it->second;
            press(it->first.evdev, false, held);
        }
        return true;
    }

    bool type(const std::string& text, std::string* why) {
        // Each byte is one character. A byte above 0x7f, such as the first byte of a multibyte
        // UTF-8 character, is refused. Characters before it have already been typed.
        for (const char c : text) {
            const xkb_keysym_t symbol = xkb_utf32_to_keysym(static_cast<unsigned char>(c));
            const std::optional<Key> key = keyFor(symbol);
            if (!key || static_cast<unsigned char>(c) > 0x7f) {
                *why = std::string("no key types '") + c + "'";
                return false;
            }
            stroke(key->evdev, key->shifted ? shift_ : 0);
        }
        return true;
    }

    // Waits until the compositor has received everything sent so far.
    bool sync() { return wl_display_roundtrip(display_) >= 0; }

private:
    std::optional<std::pair<const char*, std::uint32_t>> modifierNamed(
        const std::string& name) const {
        if (name == "ctrl" || name == "control")
            return std::make_pair("Control_L", ctrl_);
        if (name == "shift")
            return std::make_pair("Shift_L", shift_);
        if (name == "alt")
            return std::make_pair("Alt_L", alt_);
        if (name == "super" || name == "logo")
            return std::make_pair("Super_L", super_);
        return std::nullopt;
    }

    // Every key is searched at level 0 before any key at level 1, so an unshifted key wins. Only
    // layout 0 is searched, and only keys with exactly one symbol at that level count. For
    // example, xkb keycode 38 becomes evdev 30.
    std::optional<Key> keyFor(xkb_keysym_t symbol) const {
        const xkb_keycode_t last = xkb_keymap_max_keycode(keymap_);
        for (int level = 0; level < 2; ++level) {
            for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap_); code <= last; ++code) {
                const xkb_keysym_t* symbols = nullptr;
                const int count = xkb_keymap_key_get_syms_by_level(
                    keymap_, code, 0, static_cast<xkb_level_index_t>(level), &symbols);
                if (count == 1 && symbols[0] == symbol && code >= 8) {
                    return Key{code - 8, level == 1};
                }
            }
        }
        return std::nullopt;
    }

    // Only Shift is pressed here. Any other modifier in `modifiers` must already be in held_ from
    // combo's presses, and the key is sent under held_.
    void stroke(std::uint32_t evdev, std::uint32_t modifiers) {
        if (modifiers & shift_ && !(held_ & shift_)) {
            const std::optional<Key> shift = keyFor(XKB_KEY_Shift_L);
            // Pressing Shift_L raises held_ to include Shift, so the key's press and release carry
            // it, and the release of Shift_L clears it again.
            press(shift->evdev, true, held_ | shift_);
            press(evdev, true, held_);
            press(evdev, false, held_);
            press(shift->evdev, false, held_ & ~shift_);
            return;
        }
        press(evdev, true, held_);
        press(evdev, false, held_);
    }

    // Sends one key event, then the modifier state `modifiers` that holds after it.
    void press(std::uint32_t evdev, bool down, std::uint32_t modifiers) {
        zwp_virtual_keyboard_v1_key(
            keyboard_, now(), evdev,
            down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        // Presses of ordinary keys leave the mask unchanged, so no modifiers event is repeated for
        // them.
        if (modifiers != held_) {
            held_ = modifiers;
            zwp_virtual_keyboard_v1_modifiers(keyboard_, held_, 0, 0, 0);
        }
    }

    static std::uint32_t now() {
        // Steady-clock milliseconds truncated to the protocol's 32-bit time argument.
        return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    }

    wl_display* display_;
    zwp_virtual_keyboard_v1* keyboard_;
    xkb_keymap* keymap_;
    // Starts at 0, the state of a freshly created keyboard.
    std::uint32_t held_ = 0;
    std::uint32_t shift_ = 0, ctrl_ = 0, alt_ = 0, super_ = 0;
};

}  // namespace

int main() {
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) {
        std::cerr << "quillo-test-keys: no Wayland display\n";
        return 1;
    }
    Globals globals;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistryListener, &globals);
    // One round trip delivers the globals, and onGlobal binds them.
    wl_display_roundtrip(display);
    if (globals.seat == nullptr || globals.manager == nullptr) {
        std::cerr << "quillo-test-keys: the compositor offers no seat or no virtual keyboard\n";
        return 1;
    }
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    // evdev rules, pc105 model, us layout, with no variant and no options.
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    xkb_keymap* keymap =
        context ? xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
    if (keymap == nullptr) {
        std::cerr << "quillo-test-keys: no US keymap\n";
        return 1;
    }
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    // The size counts the terminating NUL, and the compositor is told the same size.
    const std::size_t size = std::strlen(text) + 1;
    const int fd = ::memfd_create("quillo-test-keymap", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, text, size) != static_cast<ssize_t>(size)) {
        std::cerr << "quillo-test-keys: cannot hand over the keymap\n";
        return 1;
    }
    // Only the text is freed; the keymap stays alive because keyFor reads it.
    std::free(text);
    zwp_virtual_keyboard_v1* virtualKeyboard =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(globals.manager, globals.seat);
    zwp_virtual_keyboard_v1_keymap(virtualKeyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<std::uint32_t>(size));
    ::close(fd);
    Keyboard keyboard(display, virtualKeyboard, keymap);
    // The round trip ensures the compositor holds the keymap before "ready" invites the first
    // command.
    if (!keyboard.sync()) {
        std::cerr << "quillo-test-keys: the compositor closed the connection\n";
        return 1;
    }
    std::cout << "ready" << std::endl;

    for (std::string line; std::getline(std::cin, line);) {
        const std::size_t space = line.find(' ');
        const std::string command = line.substr(0, space);
        // Everything after the first space is kept as it is, so "type a b" types "a b". A bare
        // "key" has no combos and answers "ok".
        const std::string rest =
            space == std::string::npos ? std::string() : line.substr(space + 1);
        std::string why;
        bool done = false;
        if (command == "key") {
            std::stringstream combos(rest);
            done = true;
            // The loop stops at the first bad combo; combos before it have already been sent.
            for (std::string combo; done && combos >> combo;) {
                done = keyboard.combo(combo, &why);
            }
        } else if (command == "type") {
            done = keyboard.type(rest, &why);
        } else {
            why = "unknown command " + command;
        }
        // A round trip follows every command, failed ones included, so an answer always means the
        // events have arrived.
        if (!keyboard.sync()) {
            std::cout << "error: the compositor closed the connection" << std::endl;
            return 1;
        }
        std::cout << (done ? std::string("ok") : "error: " + why) << std::endl;
    }
    // Standard input is closed. The round trip lets the destroy request reach the compositor
    // before disconnecting.
    zwp_virtual_keyboard_v1_destroy(virtualKeyboard);
    wl_display_roundtrip(display);
    wl_display_disconnect(display);
    return 0;
}
