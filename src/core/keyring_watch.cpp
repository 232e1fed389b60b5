#include "core/keyring_watch.h"

#include <gio/gio.h>

#include <array>

struct KeyringWatch::State {
    std::function<void()> changed;
    GCancellable* cancellable = g_cancellable_new();
    GDBusConnection* bus = nullptr;
    std::array<guint, 3> subscriptions{};
    bool closed = false;

    ~State() {
        if (bus != nullptr) {
            for (const guint id : subscriptions) {
                if (id != 0) {
                    g_dbus_connection_signal_unsubscribe(bus, id);
                }
            }
            g_object_unref(bus);
        }
        g_object_unref(cancellable);
    }
};

namespace {

void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
              gpointer data) {
    auto* state = static_cast<KeyringWatch::State*>(data);
    if (!state->closed && state->changed) {
        state->changed();
    }
}

void subscribe(KeyringWatch::State& state) {
    constexpr std::array<const char*, 3> kSignals = {"ItemCreated", "ItemChanged", "ItemDeleted"};
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        state.subscriptions[i] = g_dbus_connection_signal_subscribe(
            state.bus, "org.freedesktop.secrets", "org.freedesktop.Secret.Collection", kSignals[i],
            nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, &state, nullptr);
    }
}

}  // namespace

KeyringWatch::KeyringWatch(std::function<void()> changed) : state_(std::make_shared<State>()) {
    state_->changed = std::move(changed);
    // The bus is reached without waiting; the state outlives the answer.
    auto* keep = new std::shared_ptr<State>(state_);
    g_bus_get(
        G_BUS_TYPE_SESSION, state_->cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<State>> held(static_cast<std::shared_ptr<State>*>(data));
            State& state = **held;
            GDBusConnection* bus = g_bus_get_finish(result, nullptr);
            if (bus == nullptr) {
                return;
            }
            if (state.closed) {
                g_object_unref(bus);
                return;
            }
            state.bus = bus;
            subscribe(state);
        },
        keep);
}

KeyringWatch::~KeyringWatch() {
    state_->closed = true;
    g_cancellable_cancel(state_->cancellable);
}

bool KeyringWatch::watching() const {
    return state_->bus != nullptr;
}
