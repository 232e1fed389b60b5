#pragma once

#include "platform/bounded_waits.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

struct wl_array;
struct zwlr_foreign_toplevel_handle_v1;
struct zwlr_foreign_toplevel_manager_v1;

namespace platform::wayland {

class WaylandConnection;

// The windows of the session through wlr-foreign-toplevel-management: their
// app ids, titles and which one is activated (has the keyboard focus). Each
// gets a number of ours, kept for its life, that stands for the window.
class Toplevels {
public:
    struct Window {
        std::uint64_t id = 0;
        std::string appId;
        std::string title;
        bool activated = false;
    };
    // How long activate waits for the compositor to report the window active.
    static constexpr int kActivationBoundMs = 1000;

    explicit Toplevels(WaylandConnection& connection);
    ~Toplevels();
    Toplevels(const Toplevels&) = delete;
    Toplevels& operator=(const Toplevels&) = delete;

    // The activated window, as last reported complete (`done`).
    std::optional<Window> activated() const;
    std::optional<Window> find(std::uint64_t id) const;
    // Asks for window `id` to be activated on the seat; `done(true)` once it
    // is reported activated, `done(false)` when it is gone or the bound passed.
    void activate(std::uint64_t id, std::function<void(bool)> done);

private:
    struct Entry {
        Window shown;    // as of the last `done`
        Window pending;  // changes since
    };
    void applied(zwlr_foreign_toplevel_handle_v1* handle);

    static void onToplevel(void* data, zwlr_foreign_toplevel_manager_v1*,
                           zwlr_foreign_toplevel_handle_v1* handle);
    static void onManagerFinished(void* data, zwlr_foreign_toplevel_manager_v1*);
    static void onTitle(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* title);
    static void onAppId(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* appId);
    static void onState(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* state);
    static void onDone(void* data, zwlr_foreign_toplevel_handle_v1* handle);
    static void onClosed(void* data, zwlr_foreign_toplevel_handle_v1* handle);

    WaylandConnection& connection_;
    std::map<zwlr_foreign_toplevel_handle_v1*, Entry> entries_;
    std::uint64_t nextId_ = 1;
    // The activations asked for, by the window they wait for.
    BoundedWaits<std::uint64_t> activations_;
    QObject context_;  // declared last: gone first, with the steps not yet run
};

}  // namespace platform::wayland
