/*
 * Turns an identity provider's credential into what Firebase's signInWithIdp call needs: the
 * provider id, the form-encoded postBody and, for Apple only, a name for the new user. Each
 * function looks only at which alternative of the IdpCredential variant it gets, and none keeps
 * any state.
 */
#include "accounts/firebase_credential.h"

namespace {

// Merges the lambdas into one visitor for std::visit; a variant alternative without a matching
// lambda stops compilation.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string providerIdOf(const IdpCredential& credential) {
    // Any alternative other than GoogleCredential is taken as Apple.
    return std::holds_alternative<GoogleCredential>(credential) ? "google.com" : "apple.com";
}

std::string postBodyOf(const IdpCredential& credential) {
    return std::visit(
        Overloaded{
            [](const GoogleCredential& google) {
                return "id_token=" + formEncode(google.idToken) +
                       "&access_token=" + formEncode(google.accessToken) + "&providerId=google.com";
            },
            [](const AppleCredential& apple) {
                return "id_token=" + formEncode(apple.idToken) +
                       "&nonce=" + formEncode(apple.rawNonce) + "&providerId=apple.com";
            },
        },
        credential);
}

std::optional<std::string> displayNameOf(const IdpCredential& credential) {
    const auto* apple = std::get_if<AppleCredential>(&credential);
    if (apple == nullptr || !apple->fullName || apple->fullName->empty()) {
        return std::nullopt;
    }
    return apple->fullName;
}

std::string formEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const unsigned char c : text) {
        if (isUnreserved(c)) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            // High nibble first, then low: a space (0x20) becomes "%20", and the UTF-8 bytes of
            // "é" become "%C3%A9".
            encoded += hex[c >> 4];
            encoded += hex[c & 0x0F];
        }
    }
    return encoded;
}
