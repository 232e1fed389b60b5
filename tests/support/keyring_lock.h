#pragma once

// Qt's `signals` keyword would rename a member of GIO's structures.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include <csignal>
#include <string>

#include <sys/types.h>

// Locks and unlocks the default collection of the private test session's
// keyring (gnome-keyring), as a screen lock and a login would: the Secret
// Service's own Lock call, and gnome-keyring's unlock with the master
// password scripts/test-session.sh starts it with, which needs no prompt.
// False, and `error` says why, when the keyring refused. Only for tests that
// run alone (RUN_SERIAL): every item of the session is locked meanwhile.
namespace test_keyring {

inline constexpr const char* kPassword = "quillo-test-password";

namespace detail {

inline GVariant* call(GDBusConnection* bus, const char* path, const char* interface,
                      const char* method, GVariant* arguments, const char* replyType,
                      std::string* error) {
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", path, interface, method, arguments,
        replyType != nullptr ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
        nullptr, &failure);
    if (reply == nullptr && error != nullptr) {
        *error = failure != nullptr ? failure->message : "no reply";
    }
    if (failure != nullptr) {
        g_error_free(failure);
    }
    return reply;
}

// The object path of the default collection.
inline std::string defaultCollection(GDBusConnection* bus, std::string* error) {
    GVariant* reply = call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                           "ReadAlias", g_variant_new("(s)", "default"), "(o)", error);
    if (reply == nullptr) {
        return {};
    }
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    std::string collection = path;
    g_variant_unref(reply);
    return collection;
}

inline GDBusConnection* sessionBus(std::string* error) {
    GError* failure = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
    if (bus == nullptr && error != nullptr) {
        *error = failure != nullptr ? failure->message : "no session bus";
    }
    if (failure != nullptr) {
        g_error_free(failure);
    }
    return bus;
}

}  // namespace detail

inline bool lockDefaultCollection(std::string* error = nullptr) {
    GDBusConnection* bus = detail::sessionBus(error);
    if (bus == nullptr) {
        return false;
    }
    const std::string collection = detail::defaultCollection(bus, error);
    bool locked = false;
    if (!collection.empty()) {
        const char* paths[] = {collection.c_str(), nullptr};
        GVariant* reply =
            detail::call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                         g_variant_new("(^ao)", paths), "(aoo)", error);
        if (reply != nullptr) {
            locked = true;
            g_variant_unref(reply);
        }
    }
    g_object_unref(bus);
    return locked;
}

inline bool unlockDefaultCollection(std::string* error = nullptr) {
    GDBusConnection* bus = detail::sessionBus(error);
    if (bus == nullptr) {
        return false;
    }
    bool unlocked = false;
    const std::string collection = detail::defaultCollection(bus, error);
    // A session of the plain algorithm: the password travels as it is, on
    // the private bus of the test session only.
    GVariant* opened =
        collection.empty()
            ? nullptr
            : detail::call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                           "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")),
                           "(vo)", error);
    if (opened != nullptr) {
        GVariant* output = nullptr;
        const gchar* session = nullptr;
        g_variant_get(opened, "(v&o)", &output, &session);
        const std::string password = kPassword;
        GVariant* secret = g_variant_new(
            "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
            "text/plain");
        GVariant* reply = detail::call(
            bus, "/org/freedesktop/secrets",
            "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
            g_variant_new("(o@(oayays))", collection.c_str(), secret), nullptr, error);
        if (reply != nullptr) {
            unlocked = true;
            g_variant_unref(reply);
        }
        detail::call(bus, session, "org.freedesktop.Secret.Session", "Close", nullptr, nullptr,
                     nullptr);
        g_variant_unref(output);
        g_variant_unref(opened);
    }
    g_object_unref(bus);
    return unlocked;
}

// The process that owns the Secret Service on the test session's private
// bus (its gnome-keyring-daemon, started by scripts/test-session.sh); 0
// when there is none.
inline pid_t secretServiceProcess(std::string* error = nullptr) {
    GDBusConnection* bus = detail::sessionBus(error);
    if (bus == nullptr) {
        return 0;
    }
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &failure);
    pid_t pid = 0;
    if (reply != nullptr) {
        guint32 value = 0;
        g_variant_get(reply, "(u)", &value);
        pid = static_cast<pid_t>(value);
        g_variant_unref(reply);
    } else if (error != nullptr) {
        *error = failure != nullptr ? failure->message : "no reply";
    }
    if (failure != nullptr) {
        g_error_free(failure);
    }
    g_object_unref(bus);
    return pid;
}

// Holds the test session's Secret Service still (SIGSTOP) while it lives,
// as a daemon that hangs would: every call to it runs into its time-out.
class PausedSecretService {
public:
    PausedSecretService() : pid_(secretServiceProcess(&error_)) {
        if (pid_ > 0 && ::kill(pid_, SIGSTOP) != 0) {
            error_ = "the Secret Service was not paused";
            pid_ = 0;
        }
    }
    ~PausedSecretService() {
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
        }
    }
    PausedSecretService(const PausedSecretService&) = delete;
    PausedSecretService& operator=(const PausedSecretService&) = delete;

    bool paused() const { return pid_ > 0; }
    const std::string& error() const { return error_; }

private:
    std::string error_;
    pid_t pid_ = 0;
};

}  // namespace test_keyring
