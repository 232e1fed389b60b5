#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A reply of the X server, freed with its owner.
struct XFree {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XReply = std::unique_ptr<T, XFree>;

// The key code that produces `keysym`, in the first column that has it
// (without modifiers when it can); nothing when no key does.
std::optional<xcb_keycode_t> keycodeOfKeysym(xcb_connection_t* connection, std::uint32_t keysym);

// A plain X connection of the test's own: it looks at the desktop the way a
// pager or a tray would, and can take a key grab as another client.
class XClient {
public:
    explicit XClient(const std::string& display);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    struct Geometry {
        int x = 0;  // root coordinates of the top-left corner
        int y = 0;
        int width = 0;
        int height = 0;
        bool contains(int px, int py) const {
            return px >= x && py >= y && px < x + width && py < y + height;
        }
    };

    xcb_window_t root() const { return root_; }
    xcb_atom_t atom(const std::string& name);

    xcb_window_t selectionOwner(const std::string& selection);
    xcb_window_t activeWindow();
    xcb_window_t inputFocus();
    // Whether `window` is `ancestor` or lies inside it.
    bool isInside(xcb_window_t window, xcb_window_t ancestor);
    xcb_window_t parent(xcb_window_t window);

    // Every window of the tree (root excluded) whose WM_CLASS class is `wmClass`.
    std::vector<xcb_window_t> windowsOfClass(const std::string& wmClass);
    // A viewable window whose title starts with `title` (the desktop may add
    // the application's name after it); XCB_NONE when there is none.
    xcb_window_t viewableWindowTitled(const std::string& title);
    std::optional<std::string> wmClassOf(xcb_window_t window);
    std::optional<std::uint32_t> pidOf(xcb_window_t window);
    // _NET_WM_NAME (UTF-8).
    std::string titleOf(xcb_window_t window);
    bool isViewable(xcb_window_t window);
    bool isOverrideRedirect(xcb_window_t window);
    std::optional<Geometry> geometry(xcb_window_t window);
    std::pair<int, int> pointer();

    // Grabs key `keysym` with Ctrl+Alt+Super on the root window, as another
    // program holding that combination does; 0 or the X error code.
    std::uint8_t grabCtrlAltSuper(std::uint32_t keysym);

private:
    std::vector<xcb_window_t> children(xcb_window_t window);
    std::optional<xcb_keycode_t> keycodeOf(std::uint32_t keysym);
    std::uint16_t modifierMaskOf(std::uint32_t keysym);

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
};

// Counts the bells rung on the display (XKB BellNotify events), from the
// moment it is made: what the user hears.
class BellCounter {
public:
    explicit BellCounter(const std::string& display);
    ~BellCounter();
    BellCounter(const BellCounter&) = delete;
    BellCounter& operator=(const BellCounter&) = delete;

    // The bells rung so far; false from available() when the server has no XKB.
    std::size_t count();
    bool available() const { return firstEvent_ != 0; }

private:
    xcb_connection_t* connection_ = nullptr;
    std::uint8_t firstEvent_ = 0;
    std::size_t bells_ = 0;
};
