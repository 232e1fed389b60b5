#pragma once

#include <optional>
#include <string>
#include <variant>

// What Google's sign-in hands over: its ID token and access token.
struct GoogleCredential {
    std::string idToken;
    std::string accessToken;
};

// What Sign in with Apple hands over: its ID token, the raw nonce whose hash
// the token carries, and the user's name, which Apple gives only the first time.
struct AppleCredential {
    std::string idToken;
    std::string rawNonce;
    std::optional<std::string> fullName;
};

// A credential of an identity provider that Firebase exchanges for a user.
using IdpCredential = std::variant<GoogleCredential, AppleCredential>;

// "google.com" or "apple.com".
std::string providerIdOf(const IdpCredential& credential);
// The credential as the form-encoded postBody of signInWithIdp.
std::string postBodyOf(const IdpCredential& credential);
// The name to give the new user, when the credential carries one.
std::optional<std::string> displayNameOf(const IdpCredential& credential);

// `text` percent-encoded for a form or a query (RFC 3986 unreserved kept).
std::string formEncode(const std::string& text);
