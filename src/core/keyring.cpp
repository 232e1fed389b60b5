/*
 * Wraps libsecret's synchronous Secret Service calls so that each one runs under a deadline.
 * withService opens a service session and builds the service and account attributes. It then hands
 * both, with the deadline's cancellable, to a lambda for lookup, store or remove. When the timer
 * fires first, the pending call is cancelled and failure reports a timeout. Errors become a Result
 * with ok false and a message, and GLib objects are released through the unique_ptr deleters.
 */
#include "core/keyring.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// The schema's name is not matched, so an item stored by another tool with
// the same service and account attributes is found too.
const SecretSchema kSchema = {
    QUILLOAI_APP_ID ".Secret",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Cancels the keyring calls made under it once the time is up.
class Deadline {
public:
    // The timer thread waits on done_ until the timeout. If the destructor has not set done_ by
    // then, it cancels the shared cancellable, and the libsecret call using it ends with a
    // cancelled error.
    explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
        timer_ = std::thread([this, timeout] {
            std::unique_lock lock(mutex_);
            if (!finished_.wait_for(lock, timeout, [this] { return done_; })) {
                g_cancellable_cancel(cancellable_);
            }
        });
    }
    // Setting done_ under the lock before notifying wakes the timer early. The join comes before
    // the unref, so the thread never touches a freed cancellable.
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        finished_.notify_all();
        timer_.join();
        g_object_unref(cancellable_);
    }
    GCancellable* cancellable() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    std::thread timer_;
};

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Takes ownership of raw and frees it. A cancelled error maps to the timeout text, and a null
// error gets the fallback text.
Keyring::Result failure(GError* raw, const char* fallback) {
    ErrorPtr error(raw);
    Keyring::Result result;
    if (error && error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) {
        result.error = "the Secret Service did not answer in time";
    } else {
        result.error = error ? error->message : fallback;
    }
    return result;
}

AttributesPtr attributesFor(const std::string& service, const std::string& account) {
    return AttributesPtr(secret_attributes_build(&kSchema, "service", service.c_str(), "account",
                                                 account.c_str(), nullptr));
}

}  // namespace

Keyring::Keyring(std::string service, std::chrono::milliseconds timeout)
    : service_(std::move(service)), timeout_(timeout) {}

Keyring::Result Keyring::lookup(const std::string& account) const {
    return withService(
        account, [](SecretService* service, GHashTable* attributes, GCancellable* cancellable) {
            GError* error = nullptr;
            GList* items = secret_service_search_sync(
                service, &kSchema, attributes,
                static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                cancellable, &error);
            if (error != nullptr) {
                return failure(error, "search failed");
            }
            Result result;
            result.ok = true;
            bool locked = false;
            // Stops at the first unlocked item that yields a secret. Locked items are skipped but
            // remembered, so when only locked matches exist the result is a failure rather than
            // "not found".
            for (GList* node = items; node != nullptr && !result.value; node = node->next) {
                auto* item = static_cast<SecretItem*>(node->data);
                if (secret_item_get_locked(item)) {
                    locked = true;
                    continue;
                }
                ValuePtr value(secret_item_get_secret(item));
                if (!value) {
                    continue;
                }
                gsize length = 0;
                const gchar* bytes = secret_value_get(value.get(), &length);
                result.value = std::string(bytes, length);
            }
            g_list_free_full(items, g_object_unref);
            // Example: one locked match and no unlocked one gives ok false with "the keyring is
            // locked". No matches at all gives ok true with no value.
            if (!result.value && locked) {
                return Result{false, "the keyring is locked", std::nullopt};
            }
            return result;
        });
}

Keyring::Result Keyring::store(const std::string& account, const std::string& label,
                               const std::string& secret) const {
    return withService(
        account, [&](SecretService* service, GHashTable* attributes, GCancellable* cancellable) {
            ValuePtr value(
                secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
            GError* error = nullptr;
            // The secret goes in with its exact byte length, as text/plain, into the default
            // collection.
            if (!secret_service_store_sync(service, &kSchema, attributes, SECRET_COLLECTION_DEFAULT,
                                           label.c_str(), value.get(), cancellable, &error)) {
                return failure(error, "the item was not stored");
            }
            return Result{true, {}, std::nullopt};
        });
}

Keyring::Result Keyring::remove(const std::string& account) const {
    return withService(
        account, [](SecretService* service, GHashTable* attributes, GCancellable* cancellable) {
            GError* error = nullptr;
            // Only the error is checked, not the return value, so clearing when nothing matched
            // still counts as success.
            secret_service_clear_sync(service, &kSchema, attributes, cancellable, &error);
            if (error != nullptr) {
                return failure(error, "the item was not removed");
            }
            return Result{true, {}, std::nullopt};
        });
}

template <typename Call>
Keyring::Result Keyring::withService(const std::string& account, Call call) const {
    // One deadline covers both connecting and the call itself, so the timeout bounds the whole
    // operation rather than each step.
    Deadline deadline(timeout_);
    GError* error = nullptr;
    ServicePtr service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &error));
    if (!service) {
        return failure(error, "no Secret Service");
    }
    AttributesPtr attributes = attributesFor(service_, account);
    return call(service.get(), attributes.get(), deadline.cancellable());
}
