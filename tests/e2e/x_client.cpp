/*
 * Wraps raw XCB requests for the X end-to-end tests. XClient holds one connection and the root of
 * the first screen in the setup, and answers queries about atoms, selections, focus, the window
 * tree, window properties, geometry, the pointer, keycodes and key grabs. Each query sends its
 * request and waits for the reply at once, and a missing reply turns into XCB_NONE, nullopt, an
 * empty value, false or a marker value rather than an exception. BellCounter keeps a connection of
 * its own, selects XKB bell notifications once in its constructor, and drains its event queue on
 * each count().
 */
#include "e2e/x_client.h"

// xkb.h names a member "explicit", a C++ keyword.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace {

// Keysyms looked up by grabCtrlAltSuper to find the modifier bits that these keys carry.
constexpr std::uint32_t kAltL = 0xffe9;
constexpr std::uint32_t kSuperL = 0xffeb;

}  // namespace

// xcb_connect returns an error connection rather than null, so it is still disconnected before the
// throw.
XClient::XClient(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_)) {
        xcb_disconnect(connection_);
        throw std::runtime_error("cannot connect to " + display);
    }
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
}

XClient::~XClient() {
    xcb_disconnect(connection_);
}

// only_if_exists is 0, so an unknown name is created rather than reported, and a failed request
// gives XCB_ATOM_NONE; each call costs one round trip.
xcb_atom_t XClient::atom(const std::string& name) {
    const XReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
        nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

xcb_window_t XClient::selectionOwner(const std::string& selection) {
    const XReply<xcb_get_selection_owner_reply_t> reply(xcb_get_selection_owner_reply(
        connection_, xcb_get_selection_owner(connection_, atom(selection)), nullptr));
    // XCB_NONE covers both an unowned selection and a failed request.
    return reply ? reply->owner : XCB_NONE;
}

xcb_window_t XClient::activeWindow() {
    const XReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection_,
        xcb_get_property(connection_, 0, root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1),
        nullptr));
    // Exactly one 32-bit word must come back: an absent property, or one of another type, gives
    // XCB_NONE.
    if (!reply || xcb_get_property_value_length(reply.get()) != 4) {
        return XCB_NONE;
    }
    return *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
}

xcb_window_t XClient::inputFocus() {
    const XReply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    return reply ? reply->focus : XCB_NONE;
}

xcb_window_t XClient::parent(xcb_window_t window) {
    const XReply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
    return tree ? tree->parent : XCB_NONE;
}

// The walk starts at window itself, so a window counts as inside itself; it stops at the root or
// at XCB_NONE from a failed parent query, so passing root_ as the ancestor always gives false.
bool XClient::isInside(xcb_window_t window, xcb_window_t ancestor) {
    for (xcb_window_t current = window; current != XCB_NONE && current != root_;
         current = parent(current)) {
        if (current == ancestor) {
            return true;
        }
    }
    return false;
}

std::vector<xcb_window_t> XClient::children(xcb_window_t window) {
    const XReply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
    // A failed query, such as one on a destroyed window, yields no children.
    if (!tree) {
        return {};
    }
    const xcb_window_t* first = xcb_query_tree_children(tree.get());
    return {first, first + xcb_query_tree_children_length(tree.get())};
}

std::optional<std::string> XClient::wmClassOf(xcb_window_t window) {
    const XReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection_,
        xcb_get_property(connection_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
        nullptr));
    // An absent or empty WM_CLASS is nullopt, which is kept apart from an empty class string.
    if (!reply || xcb_get_property_value_length(reply.get()) <= 0) {
        return std::nullopt;
    }
    // "instance\0class\0": the class is the second string.
    const std::string value(static_cast<const char*>(xcb_get_property_value(reply.get())),
                            static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    const std::size_t split = value.find('\0');
    // Without a NUL the whole value is the class; "app\0App\0" gives "App", because the copy stops
    // at the second NUL.
    if (split == std::string::npos) {
        return value;
    }
    return std::string(value.c_str() + split + 1);
}

// Depth-first over the whole tree, last child first, with two or more round trips per window; a
// matching window still has its children searched, and a nullopt class never equals wmClass.
std::vector<xcb_window_t> XClient::windowsOfClass(const std::string& wmClass) {
    std::vector<xcb_window_t> found;
    std::vector<xcb_window_t> pending = children(root_);
    while (!pending.empty()) {
        const xcb_window_t window = pending.back();
        pending.pop_back();
        if (wmClassOf(window) == wmClass) {
            found.push_back(window);
        }
        for (const xcb_window_t child : children(window)) {
            pending.push_back(child);
        }
    }
    return found;
}

// Returns the first window in the same depth-first order whose title starts with title and that is
// viewable. rfind(title, 0) == 0 is a prefix test, so "Edit" matches "Editor", and an empty title
// matches the first viewable window met.
xcb_window_t XClient::viewableWindowTitled(const std::string& title) {
    std::vector<xcb_window_t> pending = children(root_);
    while (!pending.empty()) {
        const xcb_window_t window = pending.back();
        pending.pop_back();
        if (titleOf(window).rfind(title, 0) == 0 && isViewable(window)) {
            return window;
        }
        for (const xcb_window_t child : children(window)) {
            pending.push_back(child);
        }
    }
    return XCB_NONE;
}

std::optional<std::uint32_t> XClient::pidOf(xcb_window_t window) {
    const XReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection_,
        xcb_get_property(connection_, 0, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1),
        nullptr));
    // _NET_WM_PID is set by the client and may be absent; anything but one 32-bit word gives
    // nullopt.
    if (!reply || xcb_get_property_value_length(reply.get()) != 4) {
        return std::nullopt;
    }
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
}

// Only a _NET_WM_NAME of type UTF8_STRING is read, up to 1024 words. A window without it, or with
// another type, gives an empty string, because the server then returns no value bytes.
std::string XClient::titleOf(xcb_window_t window) {
    const XReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(connection_,
                               xcb_get_property(connection_, 0, window, atom("_NET_WM_NAME"),
                                                atom("UTF8_STRING"), 0, 1024),
                               nullptr));
    if (!reply) {
        return {};
    }
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
}

bool XClient::isViewable(xcb_window_t window) {
    const XReply<xcb_get_window_attributes_reply_t> reply(xcb_get_window_attributes_reply(
        connection_, xcb_get_window_attributes(connection_, window), nullptr));
    // VIEWABLE needs the window and all of its ancestors mapped; a failed request gives false.
    return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
}

bool XClient::isOverrideRedirect(xcb_window_t window) {
    const XReply<xcb_get_window_attributes_reply_t> reply(xcb_get_window_attributes_reply(
        connection_, xcb_get_window_attributes(connection_, window), nullptr));
    return reply && reply->override_redirect;
}

// Width and height come from GetGeometry and exclude the border. The position comes from
// translating the window's origin to root coordinates, because GetGeometry's x and y are relative
// to the parent. Both replies must arrive.
std::optional<XClient::Geometry> XClient::geometry(xcb_window_t window) {
    const XReply<xcb_get_geometry_reply_t> size(
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
    const XReply<xcb_translate_coordinates_reply_t> place(xcb_translate_coordinates_reply(
        connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr));
    if (!size || !place) {
        return std::nullopt;
    }
    return Geometry{place->dst_x, place->dst_y, size->width, size->height};
}

std::pair<int, int> XClient::pointer() {
    const XReply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr));
    // Root coordinates, or (-1, -1) when the query fails.
    return reply ? std::pair<int, int>{reply->root_x, reply->root_y} : std::pair<int, int>{-1, -1};
}

// Fetches the mapping of the whole keycode range in one request, as count rows of
// keysyms_per_keycode columns. Scanning column by column prefers a keycode that gives keysym in an
// earlier column (unshifted) over one that gives it only in a later column. With min_keycode 8 and
// perCode 4, a match at syms[5 * 4 + 0] returns keycode 13.
std::optional<xcb_keycode_t> keycodeOfKeysym(xcb_connection_t* connection, std::uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    const XReply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
        connection,
        xcb_get_keyboard_mapping(connection, setup->min_keycode, static_cast<std::uint8_t>(count)),
        nullptr));
    if (!map) {
        return std::nullopt;
    }
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int perCode = map->keysyms_per_keycode;
    for (int column = 0; column < perCode; ++column) {
        for (int code = 0; code < count; ++code) {
            if (syms[code * perCode + column] == keysym) {
                return static_cast<xcb_keycode_t>(setup->min_keycode + code);
            }
        }
    }
    return std::nullopt;
}

std::optional<xcb_keycode_t> XClient::keycodeOf(std::uint32_t keysym) {
    return keycodeOfKeysym(connection_, keysym);
}

// Looks for the key's keycode among the eight modifier rows and returns that row's bit; a match in
// row 3 gives 1 << 3. It returns 0 when keysym has no keycode, when the query fails, or when the
// key is no modifier. The table's empty slots hold 0, which no real keycode equals.
std::uint16_t XClient::modifierMaskOf(std::uint32_t keysym) {
    const std::optional<xcb_keycode_t> keycode = keycodeOf(keysym);
    const XReply<xcb_get_modifier_mapping_reply_t> map(xcb_get_modifier_mapping_reply(
        connection_, xcb_get_modifier_mapping(connection_), nullptr));
    if (!keycode || !map) {
        return 0;
    }
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map.get());
    for (int modifier = 0; modifier < 8; ++modifier) {
        for (int i = 0; i < map->keycodes_per_modifier; ++i) {
            if (codes[modifier * map->keycodes_per_modifier + i] == *keycode) {
                return static_cast<std::uint16_t>(1u << modifier);
            }
        }
    }
    return 0;
}

// Grabs keysym's key on the root for Control plus the bits of kAltL and kSuperL, and a key without
// a modifier adds no bit. The grab is checked at once: the result is 0 on success, the X error
// code when the server refuses (BadAccess when another client holds the grab), and 255 when no key
// produces keysym.
std::uint8_t XClient::grabCtrlAltSuper(std::uint32_t keysym) {
    const std::optional<xcb_keycode_t> keycode = keycodeOf(keysym);
    if (!keycode) {
        return 255;
    }
    const auto mask = static_cast<std::uint16_t>(XCB_MOD_MASK_CONTROL | modifierMaskOf(kAltL) |
                                                 modifierMaskOf(kSuperL));
    const XReply<xcb_generic_error_t> error(xcb_request_check(
        connection_, xcb_grab_key_checked(connection_, 0, root_, mask, *keycode,
                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)));
    return error ? error->error_code : 0;
}

// Its own connection, so its event queue holds only what it selects. XKB must be negotiated before
// it takes any XKB request; without it firstEvent_ is left as it is, and count() counts only while
// that is nonzero.
BellCounter::BellCounter(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_)) {
        xcb_disconnect(connection_);
        throw std::runtime_error("cannot connect to " + display);
    }
    const XReply<xcb_xkb_use_extension_reply_t> use(xcb_xkb_use_extension_reply(
        connection_,
        xcb_xkb_use_extension(connection_, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
    const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(connection_, &xcb_xkb_id);
    if (!use || !use->supported || xkb == nullptr || !xkb->present) {
        return;
    }
    const XReply<xcb_generic_error_t> error(xcb_request_check(
        connection_, xcb_xkb_select_events_checked(connection_, XCB_XKB_ID_USE_CORE_KBD,
                                                   XCB_XKB_EVENT_TYPE_BELL_NOTIFY, 0,
                                                   XCB_XKB_EVENT_TYPE_BELL_NOTIFY, 0, 0, nullptr)));
    // All XKB events share the extension's one base event code and are told apart by xkbType, so
    // the base is kept only once the selection has succeeded.
    if (!error) {
        firstEvent_ = xkb->first_event;
    }
}

BellCounter::~BellCounter() {
    xcb_disconnect(connection_);
}

std::size_t BellCounter::count() {
    // Every event the server has sent by now: a round trip first.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    // Masking with 0x7f drops the SendEvent flag, so a bell sent by another client counts as well.
    // Every other event is freed and discarded.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        const auto* xkb = reinterpret_cast<const xcb_xkb_bell_notify_event_t*>(event);
        if (firstEvent_ != 0 && (event->response_type & 0x7f) == firstEvent_ &&
            xkb->xkbType == XCB_XKB_BELL_NOTIFY) {
            ++bells_;
        }
        std::free(event);
    }
    // bells_ accumulates, so this is the total since construction, not since the last call.
    return bells_;
}
