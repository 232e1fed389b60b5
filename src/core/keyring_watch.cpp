/*
 * Subscribes to D-Bus signals that may change what the Secret Service answers, and reports each
 * through one callback. State holds the callback, the bus connection, the subscription ids and a
 * closed flag. It is shared between the watch and the async g_bus_get callback, so it can outlive
 * the watch until the bus answers. The destructor marks it closed and cancels the bus request, and
 * signal handlers go through tellChanged, which does nothing once closed. State's own destructor
 * unsubscribes and releases the bus.
 */
#include "core/keyring_watch.h"

#include <gio/gio.h>

#include <array>

struct KeyringWatch::State {
    std::function<void()> changed;
    GCancellable* cancellable = g_cancellable_new();
    GDBusConnection* bus = nullptr;
    // Five slots: the three item signals, collection PropertiesChanged and NameOwnerChanged. Zero
    // means that slot was never subscribed.
    std::array<guint, 5> subscriptions{};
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

constexpr const char* kSecretService = "org.freedesktop.secrets";

void tellChanged(KeyringWatch::State& state) {
    if (!state.closed && state.changed) {
        state.changed();
    }
}

void onItemSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                  GVariant*, gpointer data) {
    tellChanged(*static_cast<KeyringWatch::State*>(data));
}

// PropertiesChanged (s interface, a{sv} changed, as invalidated) of a collection.
void onCollectionProperties(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar*, GVariant* parameters, gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
        return;
    }
    // Only a Locked entry among the changed properties, or Locked among the invalidated names,
    // counts; other property changes are ignored.
    GVariant* changed = g_variant_get_child_value(parameters, 1);
    GVariant* locked = g_variant_lookup_value(changed, "Locked", nullptr);
    const gchar** invalidated = nullptr;
    g_variant_get_child(parameters, 2, "^a&s", &invalidated);
    bool lockChanged = locked != nullptr;
    for (const gchar** name = invalidated; !lockChanged && name && *name; ++name) {
        lockChanged = g_strcmp0(*name, "Locked") == 0;
    }
    g_free(invalidated);
    if (locked != nullptr) {
        g_variant_unref(locked);
    }
    g_variant_unref(changed);
    if (lockChanged) {
        tellChanged(*static_cast<KeyringWatch::State*>(data));
    }
}

// NameOwnerChanged (s name, s old owner, s new owner): the service gained an owner.
void onOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant* parameters, gpointer data) {
    const gchar* name = nullptr;
    const gchar* previous = nullptr;
    const gchar* owner = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) {
        return;
    }
    g_variant_get(parameters, "(&s&s&s)", &name, &previous, &owner);
    // An empty new owner means the service left the bus, which is not reported; only gaining an
    // owner is.
    if (g_strcmp0(name, kSecretService) == 0 && owner != nullptr && *owner != '\0') {
        tellChanged(*static_cast<KeyringWatch::State*>(data));
    }
}

void subscribe(KeyringWatch::State& state) {
    constexpr std::array<const char*, 3> kSignals = {"ItemCreated", "ItemChanged", "ItemDeleted"};
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        state.subscriptions[i] = g_dbus_connection_signal_subscribe(
            state.bus, kSecretService, "org.freedesktop.Secret.Collection", kSignals[i], nullptr,
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onItemSignal, &state, nullptr);
    }
    // arg0 is matched to the Collection interface, so the bus filters out property changes of
    // other Secret Service objects.
    state.subscriptions[3] = g_dbus_connection_signal_subscribe(
        state.bus, kSecretService, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr,
        "org.freedesktop.Secret.Collection", G_DBUS_SIGNAL_FLAGS_NONE, onCollectionProperties,
        &state, nullptr);
    // Filtered on arg0 to the Secret Service's name, so owner changes of other names never arrive.
    state.subscriptions[4] = g_dbus_connection_signal_subscribe(
        state.bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kSecretService, G_DBUS_SIGNAL_FLAGS_NONE, onOwnerChanged, &state,
        nullptr);
}

}  // namespace

KeyringWatch::KeyringWatch(std::function<void()> changed) : state_(std::make_shared<State>()) {
    state_->changed = std::move(changed);
    // The bus is reached without waiting; the state outlives the answer.
    auto* keep = new std::shared_ptr<State>(state_);
    g_bus_get(
        G_BUS_TYPE_SESSION, state_->cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<State>> held(
                static_cast<std::shared_ptr<State>*>(data));
            State& state = **held;
            GDBusConnection* bus = g_bus_get_finish(result, nullptr);
            if (bus == nullptr) {
                return;
            }
            // The watch was destroyed before the bus answered, so the connection is dropped
            // instead of subscribed.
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
