/*
 * Owns a client connection to the compositor: connect checks the display, the constructor asks for
 * the registry, and one round trip lets onGlobal bind the seat and each known manager. After
 * setup, attachToEventLoop hands the socket to two Qt notifiers: readEvents reads and dispatches
 * when data arrives, and flush sends queued requests, arming the write notifier only while the
 * socket is full. broken reads the display's error, logs it once and silences both notifiers. sync
 * keeps each pending callback in syncs_ until onSyncDone removes it, and the destructor frees what
 * is left before disconnecting.
 */
#include "platform/wayland/wayland_connection.h"

#include "core/log.h"

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::wayland {
namespace {}  // namespace

std::unique_ptr<WaylandConnection> WaylandConnection::connect(std::string* whyNot) {
    // Every failure goes through here: the reason is stored only when the caller asked for it, and
    // the returned nullptr becomes an empty unique_ptr.
    const auto fail = [whyNot](std::string reason) {
        if (whyNot) {
            *whyNot = std::move(reason);
        }
        return nullptr;
    };
    const char* name = std::getenv("WAYLAND_DISPLAY");
    // Checked first so that an unset or empty variable gives its own reason instead of letting
    // wl_display_connect try its default socket.
    if (!name || !*name) {
        return fail("WAYLAND_DISPLAY is not set");
    }
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        return fail(std::string("cannot connect to the compositor: ") + std::strerror(errno));
    }
    std::unique_ptr<WaylandConnection> connection(new WaylandConnection(display));
    // The globals; what the bound ones say first comes with the next round
    // trip, once their users have set their listeners.
    if (!connection->roundtrip()) {
        return fail("the compositor does not answer");
    }
    return connection;
}

WaylandConnection::WaylandConnection(wl_display* display) : display_(display) {
    // Static because libwayland keeps the listener's address for as long as the registry lives; no
    // global arrives before the round trip in connect.
    static const wl_registry_listener listener = {
        .global = &WaylandConnection::onGlobal,
        .global_remove = &WaylandConnection::onGlobalRemove,
    };
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &listener, this);
}

WaylandConnection::~WaylandConnection() {
    // The notifiers go first, so nothing wakes readEvents or flush while the objects below are
    // being destroyed.
    readable_.reset();
    writable_.reset();
    // Callbacks never answered are destroyed here; their `done` functions are dropped with the map
    // and never run.
    for (const auto& [callback, _] : syncs_) {
        wl_callback_destroy(callback);
    }
    if (toplevels_) {
        zwlr_foreign_toplevel_manager_v1_destroy(toplevels_);
    }
    if (layerShell_) {
        if (layerShellVersion_ >= ZWLR_LAYER_SHELL_V1_DESTROY_SINCE_VERSION) {
            zwlr_layer_shell_v1_destroy(layerShell_);
        } else {
            // Before version 3 there is no destroy request: the proxy alone is freed.
            wl_proxy_destroy(reinterpret_cast<wl_proxy*>(layerShell_));
        }
    }
    if (shm_) {
        wl_shm_destroy(shm_);
    }
    if (compositor_) {
        wl_compositor_destroy(compositor_);
    }
    if (virtualKeyboards_) {
        zwp_virtual_keyboard_manager_v1_destroy(virtualKeyboards_);
    }
    if (dataControl_) {
        zwlr_data_control_manager_v1_destroy(dataControl_);
    }
    if (seat_) {
        wl_seat_destroy(seat_);
    }
    if (registry_) {
        wl_registry_destroy(registry_);
    }
    // The destroy requests above are only queued; flushing sends them before the socket closes.
    wl_display_flush(display_);
    wl_display_disconnect(display_);
}

void WaylandConnection::onGlobal(void* data, wl_registry* registry, std::uint32_t name,
                                 const char* interface, std::uint32_t version) {
    auto* self = static_cast<WaylandConnection*>(data);
    const std::string_view which(interface);
    // The first seat: the one the user types on. Version 4: its keyboards
    // tell the key repeat the user set.
    if (which == wl_seat_interface.name && !self->seat_) {
        static const wl_seat_listener seatListener = {
            .capabilities = &WaylandConnection::onSeatCapabilities,
            .name = [](void*, wl_seat*, const char*) {},
        };
        self->seat_ = static_cast<wl_seat*>(
            wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 4u)));
        wl_seat_add_listener(self->seat_, &seatListener, self);
    } else if (which == zwlr_data_control_manager_v1_interface.name) {
        self->dataControlVersion_ = std::min(version, 2u);
        self->dataControl_ = static_cast<zwlr_data_control_manager_v1*>(wl_registry_bind(
            registry, name, &zwlr_data_control_manager_v1_interface, self->dataControlVersion_));
    } else if (which == zwp_virtual_keyboard_manager_v1_interface.name) {
        self->virtualKeyboards_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    } else if (which == zwlr_foreign_toplevel_manager_v1_interface.name) {
        self->toplevels_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(wl_registry_bind(
            registry, name, &zwlr_foreign_toplevel_manager_v1_interface, std::min(version, 2u)));
    } else if (which == wl_compositor_interface.name) {
        self->compositor_ = static_cast<wl_compositor*>(
            wl_registry_bind(registry, name, &wl_compositor_interface, 1));
    } else if (which == wl_shm_interface.name) {
        self->shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (which == zwlr_layer_shell_v1_interface.name) {
        self->layerShellVersion_ = std::min(version, 4u);
        self->layerShell_ = static_cast<zwlr_layer_shell_v1*>(wl_registry_bind(
            registry, name, &zwlr_layer_shell_v1_interface, self->layerShellVersion_));
    }
}

void WaylandConnection::onSeatCapabilities(void* data, wl_seat*, std::uint32_t capabilities) {
    auto* self = static_cast<WaylandConnection*>(data);
    // Each capabilities event replaces both flags, so a keyboard that goes away reads false after
    // the next dispatch.
    self->seatHasKeyboard_ = (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
    self->seatHasPointer_ = (capabilities & WL_SEAT_CAPABILITY_POINTER) != 0;
}

// Removals are ignored: the bound pointers stay as they were.
void WaylandConnection::onGlobalRemove(void*, wl_registry*, std::uint32_t) {}

bool WaylandConnection::roundtrip() {
    return wl_display_roundtrip(display_) >= 0;
}

void WaylandConnection::attachToEventLoop() {
    const int fd = wl_display_get_fd(display_);
    readable_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(readable_.get(), &QSocketNotifier::activated, readable_.get(),
                     [this] { readEvents(); });
    writable_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    writable_->setEnabled(false);
    QObject::connect(writable_.get(), &QSocketNotifier::activated, writable_.get(),
                     [this] { flush(); });
    // Events a round trip read before now are waiting in the queue.
    wl_display_dispatch_pending(display_);
    flush();
}

void WaylandConnection::readEvents() {
    // Another reader (none here, but the protocol asks for it) may have
    // queued events: dispatch them until we may read.
    while (wl_display_prepare_read(display_) != 0) {
        wl_display_dispatch_pending(display_);
    }
    // The socket is readable: this does not block.
    if (wl_display_read_events(display_) != 0) {
        broken();
        return;
    }
    wl_display_dispatch_pending(display_);
    flush();
}

void WaylandConnection::flush() {
    // Only EAGAIN means the data is merely waiting; on success or any other error the write
    // notifier is turned off.
    if (wl_display_flush(display_) < 0 && errno == EAGAIN) {
        // The socket is full: the rest goes when it can take more.
        if (writable_) {
            // Enabled only here, because a writable socket would otherwise fire the notifier on
            // every loop pass.
            writable_->setEnabled(true);
        }
        return;
    }
    if (writable_) {
        writable_->setEnabled(false);
    }
    // Called on success too: it does nothing unless the display holds an error.
    broken();
}

bool WaylandConnection::broken() {
    const int error = wl_display_get_error(display_);
    // reportedBroken_ keeps the log to one line; the return value still reports the error on every
    // call.
    if (error != 0 && !reportedBroken_) {
        reportedBroken_ = true;
        logError("Wayland: связь с композитором потеряна: " + std::string(std::strerror(error)));
        if (readable_) {
            readable_->setEnabled(false);
        }
        if (writable_) {
            writable_->setEnabled(false);
        }
    }
    return error != 0;
}

void WaylandConnection::sync(std::function<void()> done) {
    static const wl_callback_listener listener = {.done = &WaylandConnection::onSyncDone};
    if (broken()) {
        return;  // nobody answers any more; the compositor is gone
    }
    wl_callback* callback = wl_display_sync(display_);
    wl_callback_add_listener(callback, &listener, this);
    // Keyed by the callback proxy, which is how onSyncDone finds the function to run.
    syncs_.emplace(callback, std::move(done));
    flush();
}

void WaylandConnection::onSyncDone(void* data, wl_callback* callback, std::uint32_t) {
    auto* self = static_cast<WaylandConnection*>(data);
    const auto found = self->syncs_.find(callback);
    // Destroyed before the lookup result is used, so an unknown callback is freed too.
    wl_callback_destroy(callback);
    if (found == self->syncs_.end()) {
        return;
    }
    // Moved out and erased before the call, so `done` may call sync again or destroy nothing it
    // still needs from the map.
    std::function<void()> done = std::move(found->second);
    self->syncs_.erase(found);
    done();
}

}  // namespace platform::wayland
