#pragma once

#include "providers/error_value.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

// What the hosted-service client needs from the authentication client: the
// signed-in user, if any, and that user's ID token. Callbacks may arrive on
// any thread (the authentication client's own).
class AuthUser {
public:
    using IDTokenCallback =
        std::function<void(std::optional<std::string> token, std::optional<ErrorValue> error)>;

    virtual ~AuthUser() = default;
    // A cached token unless `forceRefresh`; the callback gets a token or an error.
    virtual void getIDToken(bool forceRefresh, IDTokenCallback callback) = 0;
};

class AuthClient {
public:
    // `keyringError` says why the signed-in user could not be read from the
    // keyring (locked, no Secret Service); empty when it was read.
    using UserCallback =
        std::function<void(std::shared_ptr<AuthUser> user, const std::string& keyringError)>;

    virtual ~AuthClient() = default;
    // Null when nobody is signed in.
    virtual std::shared_ptr<AuthUser> currentUser() = 0;
    // Calls `use` once with the signed-in user (null: nobody), once the
    // stored user has been read: at once when it has been, otherwise when
    // the read in flight (or one started now, after a read that failed)
    // ends, on the client's thread. The wait is bounded by the keyring's
    // deadline.
    virtual void withCurrentUser(UserCallback use) { use(currentUser(), std::string()); }
};
