#pragma once

// Small RAII helpers around xcb: owned connections and replies, atoms,
// round trips and checked requests. Only code in platform/x11 includes this.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::x11 {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
// A reply or an error as xcb returns it: malloc'ed, freed with free().
template <typename T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

struct ConnectionDeleter {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

// A private connection of our own to the X server, next to Qt's.
class XcbConnection {
public:
    // Nothing when the display cannot be opened.
    static std::optional<XcbConnection> open(const std::string& displayName);

    xcb_connection_t* get() const { return connection_.get(); }
    xcb_window_t root() const { return root_; }

private:
    XcbConnection(xcb_connection_t* connection, xcb_window_t root)
        : connection_(connection), root_(root) {}

    std::unique_ptr<xcb_connection_t, ConnectionDeleter> connection_;
    xcb_window_t root_ = XCB_NONE;
};

// The resource ids (windows among them) that one connection creates: the
// server gives every client a range of its own, a base and a mask.
struct ClientIds {
    std::uint32_t base = 0;
    std::uint32_t mask = 0;

    static ClientIds of(xcb_connection_t* c);
    // Whether `id` was made by that connection.
    bool made(std::uint32_t id) const { return id != XCB_NONE && (id & ~mask) == base; }
};

xcb_atom_t internAtom(xcb_connection_t* c, std::string_view name);

// A round trip: when it returns, the server has handled every request sent
// before it, and every event it generated for us is queued ahead.
void sync(xcb_connection_t* c);

// Collects checked requests and reports the first error among them; the
// errors of requests not yet checked are collected (and dropped) when the
// object goes away, so none reaches the event queue.
class CheckedRequests {
public:
    explicit CheckedRequests(xcb_connection_t* c) : connection_(c) {}
    ~CheckedRequests() { firstErrorCode(); }
    CheckedRequests(const CheckedRequests&) = delete;
    CheckedRequests& operator=(const CheckedRequests&) = delete;

    void add(xcb_void_cookie_t cookie) { pending_.push_back(cookie); }
    // Waits for every request added so far; 0 when all succeeded, else the
    // X error code of the first that failed (XCB_ACCESS for BadAccess).
    std::uint8_t firstErrorCode();

private:
    xcb_connection_t* connection_;
    std::vector<xcb_void_cookie_t> pending_;
};

// Properties of a window, empty when absent.
std::optional<std::uint32_t> windowCardinal(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop,
                                            xcb_atom_t type);
std::vector<std::string> windowStrings(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop);

}  // namespace platform::x11
