#pragma once

#include "platform/x11/xcb_util.h"

#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::x11 {

class XcbEventPump;

// The real modifier bits that Alt, Super and NumLock are bound to (usually
// Mod1, Mod4 and Mod2), read from the server's modifier mapping.
struct ModifierMasks {
    std::uint16_t alt = XCB_MOD_MASK_1;
    std::uint16_t super = XCB_MOD_MASK_4;
    std::uint16_t numLock = XCB_MOD_MASK_2;
};
ModifierMasks readModifierMasks(xcb_connection_t* c);

// A keycode with no symbols at all, free to be mapped for a moment.
std::optional<xcb_keycode_t> findSpareKeycode(xcb_connection_t* c);
// Maps `keycode` to `keysyms` (nothing: back to no symbols) through the core
// protocol, which the server turns into a one-group key.
void setCoreKeysyms(xcb_connection_t* c, xcb_keycode_t keycode,
                    const std::vector<xkb_keysym_t>& keysyms);

// The server's keymap and its active layout group, as xkbcommon reads them
// at one moment. KeymapCache keeps one up to date.
class KeyboardMap {
public:
    // Nothing when the server has no usable XKB.
    static std::optional<KeyboardMap> read(xcb_connection_t* c);

    std::uint32_t activeLayout() const { return layout_; }
    void setActiveLayout(std::uint32_t layout) { layout_ = layout; }
    // What the key gives with no modifiers in the active layout (0: nothing).
    xkb_keysym_t keysym(xcb_keycode_t keycode) const;
    // The first key giving `keysym` with no modifiers in the active layout.
    std::optional<xcb_keycode_t> keycodeTyping(xkb_keysym_t keysym) const;
    // The text the key types with no modifiers, upper-cased; empty when it
    // types nothing visible (control characters, dead keys, modifiers).
    std::string keyName(xcb_keycode_t keycode) const;

private:
    struct KeymapDeleter {
        void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
    };
    KeyboardMap(std::shared_ptr<xkb_keymap> keymap, std::uint32_t layout)
        : keymap_(std::move(keymap)), layout_(layout) {}

    std::shared_ptr<xkb_keymap> keymap_;
    std::uint32_t layout_ = 0;
};

// The keyboard map, read from the server once and again only when the server
// announces a change: a core MappingNotify, an XKB keyboard or map change
// (setxkbmap, a keycode remapped, our own spare keycodes lent and given
// back), or an XKB group change (the user switching layouts), which only
// moves the active layout. Reads every event of the connection it is given.
class KeymapCache {
public:
    explicit KeymapCache(xcb_connection_t* c);
    ~KeymapCache();
    KeymapCache(const KeymapCache&) = delete;
    KeymapCache& operator=(const KeymapCache&) = delete;

    // The map as the server has it now; nothing when the server has no
    // usable XKB.
    std::optional<KeyboardMap> current();
    // How often the whole map was read from the server.
    std::uint64_t reads() const { return reads_; }

private:
    void handle(const xcb_generic_event_t& event);

    xcb_connection_t* connection_;
    std::uint8_t xkbFirstEvent_ = 0;  // 0: no XKB events selected
    std::optional<KeyboardMap> map_;
    bool stale_ = true;
    std::uint64_t reads_ = 0;
    std::unique_ptr<XcbEventPump> pump_;
};

}  // namespace platform::x11
