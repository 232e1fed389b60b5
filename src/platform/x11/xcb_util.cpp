/*
 * Gives the X11 classes a few xcb helpers: opening a connection together with its screen's root, a
 * connection's resource-id range, atoms, a round trip that waits for the server, collecting the
 * errors of checked requests, and reading 32-bit or NUL-separated 8-bit properties. Each helper
 * that makes a request waits for the reply. A missing reply gives a neutral result: nothing,
 * XCB_ATOM_NONE, 0 or an empty list.
 */
#include "platform/x11/xcb_util.h"

namespace platform::x11 {

std::optional<XcbConnection> XcbConnection::open(const std::string& displayName) {
    int screenNumber = 0;
    xcb_connection_t* c =
        xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    // xcb_connect returns a connection object even on failure, so it is disconnected here too.
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return std::nullopt;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Steps to the requested screen. A screen number the server lacks runs rem to 0, and open
    // fails.
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) {
        xcb_screen_next(&it);
    }
    if (it.rem == 0) {
        xcb_disconnect(c);
        return std::nullopt;
    }
    return XcbConnection(c, it.data->root);
}

ClientIds ClientIds::of(xcb_connection_t* c) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    // Every id this client creates is the base plus bits within the mask, so a window id can be
    // traced to its connection.
    return setup ? ClientIds{setup->resource_id_base, setup->resource_id_mask} : ClientIds{};
}

xcb_atom_t internAtom(xcb_connection_t* c, std::string_view name) {
    const XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

void sync(xcb_connection_t* c) {
    // GetInputFocus has a reply. Waiting for it means the server has processed every request sent
    // before; the reply is discarded.
    const XcbPtr<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

std::uint8_t CheckedRequests::firstErrorCode() {
    std::uint8_t first = 0;
    // Every cookie is checked, even after an error, so none stays pending. The result is 0 when
    // none failed.
    for (const xcb_void_cookie_t cookie : pending_) {
        const XcbPtr<xcb_generic_error_t> error(xcb_request_check(connection_, cookie));
        if (error && first == 0) {
            first = error->error_code;
        }
    }
    pending_.clear();
    return first;
}

std::optional<std::uint32_t> windowCardinal(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop,
                                            xcb_atom_t type) {
    const XcbPtr<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, 1), nullptr));
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) {
        return std::nullopt;
    }
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
}

std::vector<std::string> windowStrings(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop) {
    const XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr));
    std::vector<std::string> strings;
    if (!reply || reply->format != 8) {
        return strings;
    }
    const char* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    const int length = xcb_get_property_value_length(reply.get());
    // NUL-separated, the last one usually NUL-terminated too.
    std::string current;
    for (int i = 0; i < length; ++i) {
        if (data[i] == '\0') {
            strings.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(data[i]);
        }
    }
    // A last piece with no NUL after it is kept. Empty pieces between two NULs stay in the list,
    // but no empty piece is added after a final NUL.
    if (!current.empty()) {
        strings.push_back(std::move(current));
    }
    return strings;
}

}  // namespace platform::x11
