#pragma once

#include "providers/error_value.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

// A failed Google sign-in is an ErrorValue (never carrying a token, the
// authorisation code, the verifier or the state), in one of these domains:
//   "GoogleSignIn": the flow's own failures, codes in google_sign_in_error;
//   "HTTP": the token endpoint refused, code = the HTTP status;
//   "QNetworkReply": the token request failed in transport, code = QNetworkReply::NetworkError.
inline constexpr const char* kGoogleSignInErrorDomain = "GoogleSignIn";
inline constexpr const char* kGoogleSignInHTTPDomain = "HTTP";
inline constexpr const char* kGoogleSignInNetworkDomain = "QNetworkReply";

namespace google_sign_in_error {
inline constexpr long alreadyRunning = 1;
inline constexpr long listenerFailed = 2;
inline constexpr long browserNotOpened = 3;
inline constexpr long timedOut = 4;
inline constexpr long stateMismatch = 5;
inline constexpr long authorizationDenied = 6;
inline constexpr long invalidTokenResponse = 7;
inline constexpr long cancelled = 8;
// The deployment data names no Google client: the sign-in cannot start.
inline constexpr long notConfigured = 9;
// The token endpoint is plain http on another machine: the code and the
// verifier would cross a network in clear.
inline constexpr long insecureEndpoint = 10;
// The token endpoint's answer outgrew kMaxTokenReplyBytes: it was cut off.
inline constexpr long replyTooLarge = 11;
}  // namespace google_sign_in_error

// What the token endpoint gave: the access token always; the ID token when
// the reply carried one, and the e-mail when that token's payload names one.
struct GoogleSignInTokens {
    std::optional<std::string> idToken;
    std::string accessToken;
    std::optional<std::string> email;
};

// Either the tokens or an error.
class GoogleSignInResult {
public:
    static GoogleSignInResult success(GoogleSignInTokens tokens) {
        return GoogleSignInResult(std::move(tokens));
    }
    static GoogleSignInResult failure(ErrorValue error) {
        return GoogleSignInResult(std::move(error));
    }
    static GoogleSignInResult failure(long code, std::string description) {
        return failure({kGoogleSignInErrorDomain, code, std::move(description)});
    }

    bool ok() const { return std::holds_alternative<GoogleSignInTokens>(value_); }
    const GoogleSignInTokens& tokens() const { return std::get<GoogleSignInTokens>(value_); }
    const ErrorValue& error() const { return std::get<ErrorValue>(value_); }

private:
    explicit GoogleSignInResult(GoogleSignInTokens tokens) : value_(std::move(tokens)) {}
    explicit GoogleSignInResult(ErrorValue error) : value_(std::move(error)) {}
    std::variant<GoogleSignInTokens, ErrorValue> value_;
};
