#pragma once

#include "platform/callbacks.h"

#include <QObject>
#include <QSocketNotifier>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

struct wl_callback;
struct wl_compositor;
struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_shm;
struct zwlr_layer_shell_v1;
struct zwlr_data_control_manager_v1;
struct zwp_virtual_keyboard_manager_v1;
struct zwlr_foreign_toplevel_manager_v1;

namespace platform::wayland {

// Our own connection to the compositor (not Qt's), read from Qt's event loop:
// a socket notifier wakes it when the compositor sent something, and it reads
// with the prepare_read / read_events / dispatch_pending protocol, so it never
// blocks. Requests are flushed by `flush`; when the socket is full the rest
// goes out as soon as it is writable. Main thread only.
class WaylandConnection {
public:
    // Connects to WAYLAND_DISPLAY and makes one round trip to learn the
    // globals; nothing (and the reason) when there is no compositor.
    static std::unique_ptr<WaylandConnection> connect(std::string* whyNot);
    ~WaylandConnection();
    WaylandConnection(const WaylandConnection&) = delete;
    WaylandConnection& operator=(const WaylandConnection&) = delete;

    wl_display* display() const { return display_; }
    wl_seat* seat() const { return seat_; }
    // Whether the seat has a keyboard, and a pointer, as it last said.
    bool seatHasKeyboard() const { return seatHasKeyboard_; }
    bool seatHasPointer() const { return seatHasPointer_; }
    zwlr_data_control_manager_v1* dataControl() const { return dataControl_; }
    std::uint32_t dataControlVersion() const { return dataControlVersion_; }
    zwp_virtual_keyboard_manager_v1* virtualKeyboards() const { return virtualKeyboards_; }
    zwlr_foreign_toplevel_manager_v1* toplevels() const { return toplevels_; }
    // What a surface of our own needs: surfaces, shared-memory buffers and
    // the layer role; each null when the compositor lacks it.
    wl_compositor* compositor() const { return compositor_; }
    wl_shm* shm() const { return shm_; }
    zwlr_layer_shell_v1* layerShell() const { return layerShell_; }
    // The version bound: 4 and later know keyboard interactivity "on demand".
    std::uint32_t layerShellVersion() const { return layerShellVersion_; }

    // One more round trip, blocking: only while setting up, before the
    // connection is handed to the event loop.
    bool roundtrip();
    // Starts reading events from the event loop.
    void attachToEventLoop();
    // Sends the requests made so far.
    void flush();
    // `done` once the compositor has handled every request sent before this
    // call (and we have read the events it sent meanwhile). Never, once the
    // connection is broken.
    void sync(std::function<void()> done);
    // The connection failed (the compositor went away or a protocol error).
    bool broken();

private:
    explicit WaylandConnection(wl_display* display);
    void readEvents();
    static void onGlobal(void* data, wl_registry* registry, std::uint32_t name,
                         const char* interface, std::uint32_t version);
    static void onGlobalRemove(void* data, wl_registry* registry, std::uint32_t name);
    static void onSeatCapabilities(void* data, wl_seat* seat, std::uint32_t capabilities);
    static void onSyncDone(void* data, wl_callback* callback, std::uint32_t serial);

    wl_display* display_;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    bool seatHasKeyboard_ = false;
    bool seatHasPointer_ = false;
    zwlr_data_control_manager_v1* dataControl_ = nullptr;
    std::uint32_t dataControlVersion_ = 0;
    zwp_virtual_keyboard_manager_v1* virtualKeyboards_ = nullptr;
    zwlr_foreign_toplevel_manager_v1* toplevels_ = nullptr;
    wl_compositor* compositor_ = nullptr;
    wl_shm* shm_ = nullptr;
    zwlr_layer_shell_v1* layerShell_ = nullptr;
    std::uint32_t layerShellVersion_ = 0;
    std::unique_ptr<QSocketNotifier> readable_;
    std::unique_ptr<QSocketNotifier> writable_;
    bool reportedBroken_ = false;
    // The syncs not answered yet, freed with the connection.
    std::map<wl_callback*, std::function<void()>> syncs_;
};

}  // namespace platform::wayland
