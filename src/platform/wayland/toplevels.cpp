#include "platform/wayland/toplevels.h"

#include "platform/wayland/wayland_connection.h"

#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <vector>

namespace platform::wayland {

Toplevels::Toplevels(WaylandConnection& connection) : connection_(connection) {
    static const zwlr_foreign_toplevel_manager_v1_listener listener = {
        .toplevel = &Toplevels::onToplevel,
        .finished = &Toplevels::onManagerFinished,
    };
    zwlr_foreign_toplevel_manager_v1_add_listener(connection_.toplevels(), &listener, this);
}

Toplevels::~Toplevels() {
    for (const auto& [handle, _] : entries_) {
        zwlr_foreign_toplevel_handle_v1_destroy(handle);
    }
}

void Toplevels::onToplevel(void* data, zwlr_foreign_toplevel_manager_v1*,
                           zwlr_foreign_toplevel_handle_v1* handle) {
    static const zwlr_foreign_toplevel_handle_v1_listener listener = {
        .title = &Toplevels::onTitle,
        .app_id = &Toplevels::onAppId,
        .output_enter = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
        .output_leave = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
        .state = &Toplevels::onState,
        .done = &Toplevels::onDone,
        .closed = &Toplevels::onClosed,
        .parent = [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {},
    };
    auto* self = static_cast<Toplevels*>(data);
    Entry entry;
    entry.pending.id = self->nextId_++;
    entry.shown.id = entry.pending.id;
    self->entries_.emplace(handle, std::move(entry));
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &listener, self);
}

void Toplevels::onManagerFinished(void*, zwlr_foreign_toplevel_manager_v1*) {}

void Toplevels::onTitle(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* title) {
    auto* self = static_cast<Toplevels*>(data);
    if (const auto found = self->entries_.find(handle); found != self->entries_.end()) {
        found->second.pending.title = title;
    }
}

void Toplevels::onAppId(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* appId) {
    auto* self = static_cast<Toplevels*>(data);
    if (const auto found = self->entries_.find(handle); found != self->entries_.end()) {
        found->second.pending.appId = appId;
    }
}

void Toplevels::onState(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* state) {
    auto* self = static_cast<Toplevels*>(data);
    const auto found = self->entries_.find(handle);
    if (found == self->entries_.end()) {
        return;
    }
    bool activated = false;
    const auto* values = static_cast<const std::uint32_t*>(state->data);
    for (std::size_t i = 0; i < state->size / sizeof(std::uint32_t); ++i) {
        if (values[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) {
            activated = true;
        }
    }
    found->second.pending.activated = activated;
}

void Toplevels::onDone(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
    static_cast<Toplevels*>(data)->applied(handle);
}

void Toplevels::onClosed(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
    auto* self = static_cast<Toplevels*>(data);
    self->entries_.erase(handle);
    zwlr_foreign_toplevel_handle_v1_destroy(handle);
}

void Toplevels::applied(zwlr_foreign_toplevel_handle_v1* handle) {
    const auto found = entries_.find(handle);
    if (found == entries_.end()) {
        return;
    }
    found->second.shown = found->second.pending;
    if (!found->second.shown.activated) {
        return;
    }
    activations_.answerWhere(
        [id = found->second.shown.id](std::uint64_t window) { return window == id; }, true);
}

std::optional<Toplevels::Window> Toplevels::activated() const {
    for (const auto& [_, entry] : entries_) {
        if (entry.shown.activated) {
            return entry.shown;
        }
    }
    return std::nullopt;
}

std::optional<Toplevels::Window> Toplevels::find(std::uint64_t id) const {
    for (const auto& [_, entry] : entries_) {
        if (entry.shown.id == id) {
            return entry.shown;
        }
    }
    return std::nullopt;
}

void Toplevels::activate(std::uint64_t id, std::function<void(bool)> done) {
    zwlr_foreign_toplevel_handle_v1* handle = nullptr;
    bool already = false;
    for (const auto& [h, entry] : entries_) {
        if (entry.shown.id == id) {
            handle = h;
            already = entry.shown.activated;
        }
    }
    if (!handle || already) {
        postTo(&context_, [done = std::move(done), already] { done(already); });
        return;
    }
    const auto activation = activations_.add(id, std::move(done));
    zwlr_foreign_toplevel_handle_v1_activate(handle, connection_.seat());
    connection_.flush();
    activations_.limit(activation, kActivationBoundMs, [this](auto reached) {
        activations_.answer(reached, false, Delivery::Immediate);
    });
}

}  // namespace platform::wayland
