#include "platform/x11/keyboard_map.h"

#include "platform/x11/event_pump.h"

#include <QString>

// xkb.h names a member `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>

#include <array>

namespace platform::x11 {
namespace {

struct ContextDeleter {
    void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct StateDeleter {
    void operator()(xkb_state* s) const { xkb_state_unref(s); }
};

// The core keyboard mapping: keysyms_per_keycode symbols for each keycode.
struct CoreMapping {
    xcb_keycode_t minKeycode = 0;
    std::uint8_t perKeycode = 0;
    std::vector<xcb_keysym_t> keysyms;

    const xcb_keysym_t* symbolsOf(xcb_keycode_t keycode) const {
        return keysyms.data() + static_cast<std::size_t>(keycode - minKeycode) * perKeycode;
    }
};

CoreMapping readCoreMapping(xcb_connection_t* c) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    CoreMapping mapping;
    mapping.minKeycode = setup->min_keycode;
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    const XcbPtr<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr));
    if (!reply) {
        return mapping;
    }
    mapping.perKeycode = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    mapping.keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
    return mapping;
}

// Asks for XKB on `c` (once per connection is enough, more does no harm).
bool setUpXkb(xcb_connection_t* c, std::uint8_t* firstEvent) {
    return xkb_x11_setup_xkb_extension(
               c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
               XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, firstEvent, nullptr) != 0;
}

}  // namespace

ModifierMasks readModifierMasks(xcb_connection_t* c) {
    ModifierMasks masks;
    const CoreMapping mapping = readCoreMapping(c);
    const XcbPtr<xcb_get_modifier_mapping_reply_t> reply(
        xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
    if (!reply || mapping.perKeycode == 0) {
        return masks;
    }
    const xcb_keycode_t* keycodes = xcb_get_modifier_mapping_keycodes(reply.get());
    const int perModifier = reply->keycodes_per_modifier;
    bool alt = false, super = false, numLock = false;
    // Shift, Lock and Control are fixed; Mod1 to Mod5 are the ones to find.
    for (int mod = 3; mod < 8; ++mod) {
        const auto bit = static_cast<std::uint16_t>(1u << mod);
        for (int i = 0; i < perModifier; ++i) {
            const xcb_keycode_t keycode = keycodes[mod * perModifier + i];
            if (keycode < mapping.minKeycode ||
                static_cast<std::size_t>(keycode - mapping.minKeycode + 1) * mapping.perKeycode >
                    mapping.keysyms.size()) {
                continue;
            }
            const xcb_keysym_t* syms = mapping.symbolsOf(keycode);
            for (int s = 0; s < mapping.perKeycode; ++s) {
                switch (syms[s]) {
                    case XKB_KEY_Alt_L:
                    case XKB_KEY_Alt_R:
                        if (!alt)
                            masks.alt = bit;
                        alt = true;
                        break;
                    case XKB_KEY_Super_L:
                    case XKB_KEY_Super_R:
                        if (!super)
                            masks.super = bit;
                        super = true;
                        break;
                    case XKB_KEY_Num_Lock:
                        if (!numLock)
                            masks.numLock = bit;
                        numLock = true;
                        break;
                    default:
                        break;
                }
            }
        }
    }
    return masks;
}

std::optional<xcb_keycode_t> findSpareKeycode(xcb_connection_t* c) {
    const CoreMapping mapping = readCoreMapping(c);
    if (mapping.perKeycode == 0) {
        return std::nullopt;
    }
    const std::size_t keys = mapping.keysyms.size() / mapping.perKeycode;
    // From the top: the highest keycodes are the least likely to be on a keyboard.
    for (std::size_t i = keys; i-- > 0;) {
        const auto keycode = static_cast<xcb_keycode_t>(mapping.minKeycode + i);
        const xcb_keysym_t* syms = mapping.symbolsOf(keycode);
        bool empty = true;
        for (int s = 0; s < mapping.perKeycode; ++s) {
            empty = empty && syms[s] == XKB_KEY_NoSymbol;
        }
        if (empty) {
            return keycode;
        }
    }
    return std::nullopt;
}

void setCoreKeysyms(xcb_connection_t* c, xcb_keycode_t keycode,
                    const std::vector<xkb_keysym_t>& keysyms) {
    std::array<xcb_keysym_t, 2> row{XKB_KEY_NoSymbol, XKB_KEY_NoSymbol};
    for (std::size_t i = 0; i < row.size() && i < keysyms.size(); ++i) {
        row[i] = keysyms[i];
    }
    xcb_change_keyboard_mapping(c, 1, keycode, static_cast<std::uint8_t>(row.size()), row.data());
}

std::optional<KeyboardMap> KeyboardMap::read(xcb_connection_t* c) {
    if (!setUpXkb(c, nullptr)) {
        return std::nullopt;
    }
    const std::int32_t device = xkb_x11_get_core_keyboard_device_id(c);
    const std::unique_ptr<xkb_context, ContextDeleter> context(
        xkb_context_new(static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES |
                                                       XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
    if (device < 0 || !context) {
        return std::nullopt;
    }
    std::shared_ptr<xkb_keymap> keymap(
        xkb_x11_keymap_new_from_device(context.get(), c, device, XKB_KEYMAP_COMPILE_NO_FLAGS),
        KeymapDeleter{});
    if (!keymap) {
        return std::nullopt;
    }
    const std::unique_ptr<xkb_state, StateDeleter> state(
        xkb_x11_state_new_from_device(keymap.get(), c, device));
    if (!state) {
        return std::nullopt;
    }
    const xkb_layout_index_t layout =
        xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE);
    return KeyboardMap(std::move(keymap), layout);
}

xkb_keysym_t KeyboardMap::keysym(xcb_keycode_t keycode) const {
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap_.get(), keycode);
    if (layouts == 0) {
        return XKB_KEY_NoSymbol;
    }
    // A key with fewer groups than the keymap wraps around, as the server does.
    const xkb_layout_index_t layout = layout_ < layouts ? layout_ : layout_ % layouts;
    const xkb_keysym_t* syms = nullptr;
    const int count = xkb_keymap_key_get_syms_by_level(keymap_.get(), keycode, layout, 0, &syms);
    return count > 0 ? syms[0] : XKB_KEY_NoSymbol;
}

std::optional<xcb_keycode_t> KeyboardMap::keycodeTyping(xkb_keysym_t wanted) const {
    const xkb_keycode_t min = xkb_keymap_min_keycode(keymap_.get());
    const xkb_keycode_t max = xkb_keymap_max_keycode(keymap_.get());
    for (xkb_keycode_t keycode = min; keycode <= max && keycode <= 255; ++keycode) {
        if (keysym(static_cast<xcb_keycode_t>(keycode)) == wanted) {
            return static_cast<xcb_keycode_t>(keycode);
        }
    }
    return std::nullopt;
}

std::string KeyboardMap::keyName(xcb_keycode_t keycode) const {
    const xkb_keysym_t sym = keysym(keycode);
    std::array<char, 16> utf8{};
    if (sym == XKB_KEY_NoSymbol || xkb_keysym_to_utf8(sym, utf8.data(), utf8.size()) <= 0) {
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

// --- KeymapCache

KeymapCache::KeymapCache(xcb_connection_t* c) : connection_(c) {
    std::uint8_t firstEvent = 0;
    if (setUpXkb(c, &firstEvent)) {
        constexpr std::uint16_t kEvents = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY |
                                          XCB_XKB_EVENT_TYPE_MAP_NOTIFY |
                                          XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
        constexpr std::uint16_t kMapParts =
            XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP |
            XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS | XCB_XKB_MAP_PART_KEY_ACTIONS |
            XCB_XKB_MAP_PART_VIRTUAL_MODS | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
        // Of the state, only the group: modifier changes (every synthetic
        // stroke makes some) leave the keymap as it is.
        constexpr std::uint16_t kGroup =
            XCB_XKB_STATE_PART_GROUP_STATE | XCB_XKB_STATE_PART_GROUP_BASE |
            XCB_XKB_STATE_PART_GROUP_LATCH | XCB_XKB_STATE_PART_GROUP_LOCK;
        xcb_xkb_select_events_details_t details{};
        details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
        details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
        details.affectState = kGroup;
        details.stateDetails = kGroup;
        const XcbPtr<xcb_generic_error_t> error(xcb_request_check(
            c, xcb_xkb_select_events_aux_checked(c, XCB_XKB_ID_USE_CORE_KBD, kEvents, 0, 0,
                                                 kMapParts, kMapParts, &details)));
        if (!error) {
            xkbFirstEvent_ = firstEvent;
        }
    }
    pump_ = std::make_unique<XcbEventPump>(
        c, [this](const xcb_generic_event_t& event) { handle(event); });
}

KeymapCache::~KeymapCache() = default;

void KeymapCache::handle(const xcb_generic_event_t& event) {
    const std::uint8_t type = event.response_type & 0x7f;
    if (type == XCB_MAPPING_NOTIFY) {
        const auto& mapping = reinterpret_cast<const xcb_mapping_notify_event_t&>(event);
        if (mapping.request != XCB_MAPPING_POINTER) {
            stale_ = true;
        }
        return;
    }
    if (xkbFirstEvent_ == 0 || type != xkbFirstEvent_) {
        return;
    }
    // Every XKB event shares one code; the second byte tells them apart.
    switch (reinterpret_cast<const std::uint8_t*>(&event)[1]) {
        case XCB_XKB_NEW_KEYBOARD_NOTIFY:
        case XCB_XKB_MAP_NOTIFY:
            stale_ = true;
            break;
        case XCB_XKB_STATE_NOTIFY:
            if (map_) {
                const auto& state = reinterpret_cast<const xcb_xkb_state_notify_event_t&>(event);
                map_->setActiveLayout(state.group);
            }
            break;
        default:
            break;
    }
}

std::optional<KeyboardMap> KeymapCache::current() {
    // What the server announced so far, read or not yet.
    pump_->drain();
    if (stale_ || !map_) {
        // A change announced while it reads is read again next time.
        stale_ = false;
        map_ = KeyboardMap::read(connection_);
        ++reads_;
    }
    return map_;
}

}  // namespace platform::x11
