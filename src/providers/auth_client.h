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
    virtual ~AuthClient() = default;
    // Null when nobody is signed in.
    virtual std::shared_ptr<AuthUser> currentUser() = 0;
};
