/*
 * Turns failed Firebase requests into FirebaseAuthError values and formats them for the log.
 * firebaseAuthErrorFrom maps transport failures to fixed codes. Otherwise it finds an error name
 * in the JSON body with nameInBody and firebaseErrorName, and codeOfName maps that name to a code.
 * firebaseAuthError then attaches the client's own description from descriptions(). Unknown names
 * and codes fall back to internalError, so every error built here has a description from the
 * table.
 */
#include "accounts/firebase_error.h"

#include <nlohmann/json.hpp>

#include <map>

namespace {

using nlohmann::json;

// Built once, on first use. firebaseAuthError relies on internalError being a key here, since it
// puts internalError in place of any code this table lacks.
const std::map<long, const char*>& descriptions() {
    static const std::map<long, const char*> texts = {
        {firebase_error::invalidCredential,
         "The supplied auth credential is malformed or has expired."},
        {firebase_error::userDisabled, "The user account has been disabled by an administrator."},
        {firebase_error::operationNotAllowed,
         "The given sign-in provider is disabled for this Firebase project."},
        {firebase_error::tooManyRequests,
         "We have blocked all requests from this device due to unusual activity. Try again "
         "later."},
        {firebase_error::userNotFound,
         "There is no user record corresponding to this identifier. The user may have been "
         "deleted."},
        {firebase_error::invalidUserToken,
         "This user's credential isn't valid for this project anymore. The user must sign in "
         "again."},
        {firebase_error::networkError,
         "Network error (such as timeout, interrupted connection or unreachable host) has "
         "occurred."},
        {firebase_error::userTokenExpired,
         "The user's credential is no longer valid. The user must sign in again."},
        {firebase_error::invalidAPIKey, "An invalid API Key was supplied in the request."},
        {firebase_error::credentialAlreadyInUse,
         "This credential is already associated with a different user account."},
        {firebase_error::missingOrInvalidNonce,
         "The request contains malformed or mismatched credentials."},
        {firebase_error::keychainError, "An error occurred when accessing the keyring."},
        {firebase_error::internalError, "An internal error has occurred."},
    };
    return texts;
}

// Firebase's error names and the codes they stand for.
long codeOfName(const std::string& name) {
    static const std::map<std::string, long> codes = {
        {"INVALID_IDP_RESPONSE", firebase_error::invalidCredential},
        {"INVALID_CREDENTIAL_OR_PROVIDER_ID", firebase_error::invalidCredential},
        {"INVALID_ID_TOKEN", firebase_error::invalidUserToken},
        {"USER_DISABLED", firebase_error::userDisabled},
        {"OPERATION_NOT_ALLOWED", firebase_error::operationNotAllowed},
        {"TOO_MANY_ATTEMPTS_TRY_LATER", firebase_error::tooManyRequests},
        {"USER_NOT_FOUND", firebase_error::userNotFound},
        {"INVALID_REFRESH_TOKEN", firebase_error::invalidUserToken},
        {"MISSING_REFRESH_TOKEN", firebase_error::invalidUserToken},
        {"TOKEN_EXPIRED", firebase_error::userTokenExpired},
        {"CREDENTIAL_TOO_OLD_LOGIN_AGAIN", firebase_error::userTokenExpired},
        {"INVALID_API_KEY", firebase_error::invalidAPIKey},
        {"API_KEY_INVALID", firebase_error::invalidAPIKey},
        {"FEDERATED_USER_ID_ALREADY_LINKED", firebase_error::credentialAlreadyInUse},
        {"MISSING_OR_INVALID_NONCE", firebase_error::missingOrInvalidNonce},
    };
    const auto it = codes.find(name);
    // Several names share a code (both refresh-token names give invalidUserToken). A name not
    // listed, such as a bare status, still yields internalError, while the caller keeps the name
    // as the failure reason.
    return it != codes.end() ? it->second : firebase_error::internalError;
}

// Lowercase letters are excluded, so a scan over "TOKEN_EXPIRED: x" stops at the colon, and one
// over "Invalid" stops after its first letter.
bool isNameCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The error name in Firebase's error body: the leading name of its message,
// else the reason of its details ("API_KEY_INVALID"), else its status.
std::optional<std::string> nameInBody(const std::string& body) {
    // Parsed without exceptions: a body that is not JSON, or is empty, yields a discarded value
    // that fails is_object, so nothing is named.
    const json parsed = json::parse(body, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("error") || !parsed["error"].is_object()) {
        return std::nullopt;
    }
    const json& error = parsed["error"];
    if (error.contains("message") && error["message"].is_string()) {
        if (auto name = firebaseErrorName(error["message"].get<std::string>())) {
            return name;
        }
    }
    if (error.contains("details") && error["details"].is_array()) {
        for (const json& detail : error["details"]) {
            if (detail.is_object() && detail.contains("reason") && detail["reason"].is_string()) {
                if (auto name = firebaseErrorName(detail["reason"].get<std::string>())) {
                    return name;
                }
            }
        }
    }
    if (error.contains("status") && error["status"].is_string()) {
        // The status goes through the same check, so "INVALID_ARGUMENT" counts as a name while
        // "OK" does not.
        return firebaseErrorName(error["status"].get<std::string>());
    }
    return std::nullopt;
}

}  // namespace

FirebaseAuthError firebaseAuthError(long code, std::optional<std::string> failureReason) {
    const auto it = descriptions().find(code);
    FirebaseAuthError error;
    // An unknown code is replaced rather than kept, so the code and the description always agree
    // and the at() below cannot throw.
    error.code = it != descriptions().end() ? code : firebase_error::internalError;
    error.description = descriptions().at(error.code);
    error.failureReason = std::move(failureReason);
    return error;
}

FirebaseAuthError firebaseAuthErrorFrom(const HttpResponse& response) {
    // Transport failures are judged by their code alone; the body is not read, even if one is
    // present.
    if (response.error) {
        // The transport's description names the host or the timeout, never the body.
        switch (response.error->code) {
            case url_error::insecureConnection:
                // The endpoint is plain http on another machine: nothing was sent.
                return firebaseAuthError(firebase_error::networkError, "INSECURE_ENDPOINT");
            case url_error::dataLengthExceedsMaximum:
                return firebaseAuthError(firebase_error::internalError, "RESPONSE_TOO_LARGE");
            default:
                return firebaseAuthError(firebase_error::networkError, std::nullopt);
        }
    }
    // A missing body reads as empty, which names nothing, so a bare 503 becomes internalError with
    // the reason "HTTP 503".
    std::optional<std::string> name = nameInBody(response.body.value_or(""));
    if (!name) {
        return firebaseAuthError(firebase_error::internalError,
                                 "HTTP " + std::to_string(response.status));
    }
    return firebaseAuthError(codeOfName(*name), name);
}

std::optional<std::string> firebaseErrorName(const std::string& message) {
    // Worked cases: "INVALID_IDP_RESPONSE : Unable…" scans to the space at index 20 and gives the
    // name. "API key not valid" stops at 3 after "API", which is too short without an underscore.
    // "Bad request" stops at 1 on the lowercase 'a', which is neither a space nor a colon, so it
    // gives nothing.
    std::size_t end = 0;
    while (end < message.size() && isNameCharacter(message[end])) {
        ++end;
    }
    // A name has a letter first and ends the message or comes before a space
    // or a colon ("TOKEN_EXPIRED", "INVALID_IDP_RESPONSE : …").
    if (end == 0 || message[0] < 'A' || message[0] > 'Z') {
        return std::nullopt;
    }
    if (end < message.size() && message[end] != ' ' && message[end] != ':') {
        return std::nullopt;
    }
    // "API key not valid" starts with a word of capitals too: a name has an underscore or is long.
    const std::string name = message.substr(0, end);
    // So a status such as "UNAVAILABLE", eleven capitals with no underscore, still passes as a
    // name.
    if (name.find('_') == std::string::npos && name.size() < 6) {
        return std::nullopt;
    }
    return name;
}

std::string describeFirebaseError(const FirebaseAuthError& error) {
    // The failure reason prints as "нет" when absent: code 17020 with no reason ends in
    // "код=17020, причина=нет)".
    return error.description + " (домен=" + error.domain + ", код=" + std::to_string(error.code) +
           ", причина=" + error.failureReason.value_or("нет") + ")";
}

std::string signInErrorLogLine(const FirebaseAuthError& error) {
    return "Ошибка входа Firebase: " + describeFirebaseError(error);
}
