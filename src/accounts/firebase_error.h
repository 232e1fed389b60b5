#pragma once

#include "providers/error_value.h"
#include "providers/http_transport.h"

#include <optional>
#include <string>

// The domain of the authentication client's errors.
inline constexpr const char* kFirebaseAuthErrorDomain = "FIRAuthErrorDomain";

// The codes of that domain that the client produces.
namespace firebase_error {
inline constexpr long invalidCredential = 17004;
inline constexpr long userDisabled = 17005;
inline constexpr long operationNotAllowed = 17006;
inline constexpr long tooManyRequests = 17010;
inline constexpr long userNotFound = 17011;
inline constexpr long invalidUserToken = 17017;
inline constexpr long networkError = 17020;
inline constexpr long userTokenExpired = 17021;
inline constexpr long invalidAPIKey = 17023;
inline constexpr long credentialAlreadyInUse = 17025;
inline constexpr long missingOrInvalidNonce = 17094;
inline constexpr long keychainError = 17995;
inline constexpr long internalError = 17999;
}  // namespace firebase_error

// A failed call of the authentication client. The description is the
// client's own text for the code, never the server's message, which may
// quote the credential it refused; the failure reason is only the server's
// error name ("INVALID_IDP_RESPONSE"), so the whole value is safe to log.
struct FirebaseAuthError {
    std::string domain = kFirebaseAuthErrorDomain;
    long code = firebase_error::internalError;
    std::string description;
    std::optional<std::string> failureReason;

    ErrorValue value() const { return ErrorValue{domain, code, description}; }
    bool operator==(const FirebaseAuthError&) const = default;
};

// The error of a code, with the client's description of it.
FirebaseAuthError firebaseAuthError(long code,
                                    std::optional<std::string> failureReason = std::nullopt);

// The error of a finished request that did not succeed: a transport failure,
// or a status other than 200 with Firebase's error body.
FirebaseAuthError firebaseAuthErrorFrom(const HttpResponse& response);

// The error name of a Firebase error message: "INVALID_IDP_RESPONSE" for
// "INVALID_IDP_RESPONSE : Unable to parse id_token: …"; nothing when the
// message does not start with one.
std::optional<std::string> firebaseErrorName(const std::string& message);

// "<description> (домен=<domain>, код=<code>, причина=<reason or нет>)"
std::string describeFirebaseError(const FirebaseAuthError& error);
// "Ошибка входа Firebase: " and the error described as above; the client
// logs it for every failed sign-in.
std::string signInErrorLogLine(const FirebaseAuthError& error);
