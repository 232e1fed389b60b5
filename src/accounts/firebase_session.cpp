/*
 * Reads and writes the client's session data. sessionFromSignIn and applyTokenAnswer build or
 * update a FirebaseSession from Firebase's JSON answers, and storedSession and sessionFromStored
 * turn it into keyring text and back. claimsOf reads an ID token's payload without checking its
 * signature. A token from an answer is taken only when it is non-empty printable ASCII, and its
 * expiry comes from expiryOf, capped at kMaxTokenLifetime after the given clock reading.
 * FirebaseEndpoints picks Google's services or an emulator from the environment.
 */
#include "accounts/firebase_session.h"

#include "core/log.h"
#include "core/secret_text.h"
#include "providers/http_transport.h"

#include <QByteArray>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace {

using nlohmann::json;
using TimePoint = std::chrono::system_clock::time_point;

// A token as the server sent it, when it can go into a request header.
std::optional<std::string> tokenAt(const json& object, const char* key);

// Missing, non-string and empty values all give nothing, so an empty email or displayName becomes
// absent.
std::optional<std::string> stringAt(const json& object, const char* key) {
    if (!object.contains(key) || !object[key].is_string() ||
        object[key].get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return object[key].get<std::string>();
}

// Firebase sends lifetimes in seconds, as text ("3600") or as a number.
std::optional<long long> secondsAt(const json& object, const char* key) {
    if (!object.contains(key)) {
        return std::nullopt;
    }
    const json& value = object[key];
    if (value.is_number_integer()) {
        return value.get<long long>();
    }
    if (value.is_string()) {
        try {
            // std::stoll reads a leading number, so "3600s" gives 3600; text without one, or a
            // number beyond long long, throws and gives nothing.
            return std::stoll(value.get<std::string>());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::string> tokenAt(const json& object, const char* key) {
    std::optional<std::string> token = stringAt(object, key);
    if (token && !isPrintableAscii(*token)) {
        return std::nullopt;
    }
    return token;
}

// The token's expiry: its lifetime counted from `now`, else its exp claim;
// never more than kMaxTokenLifetime ahead.
std::optional<TimePoint> expiryOf(const std::string& idToken, std::optional<long long> lifetime,
                                  TimePoint now) {
    const auto latest = now + kMaxTokenLifetime;
    constexpr long long kMaxSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(kMaxTokenLifetime).count();
    // A positive lifetime wins and is capped: "3600" gives now plus an hour, and "100000" gives
    // now plus 86400 seconds. A lifetime that is zero, negative or missing falls back to the
    // token's exp claim.
    if (lifetime && *lifetime > 0) {
        return now + std::chrono::seconds(std::min(*lifetime, kMaxSeconds));
    }
    const std::optional<TimePoint> claimed = claimsOf(idToken).expiry;
    if (!claimed) {
        return std::nullopt;
    }
    return std::min(*claimed, latest);
}

}  // namespace

FirebaseEndpoints FirebaseEndpoints::forEmulator(const std::string& hostPort) {
    const std::string origin = "http://" + hostPort;
    return FirebaseEndpoints{origin + "/identitytoolkit.googleapis.com/v1",
                             origin + "/securetoken.googleapis.com/v1"};
}

FirebaseEndpoints FirebaseEndpoints::fromEnvironment(
    const std::function<std::string(const char*)>& env) {
    const std::string emulator = env("FIREBASE_AUTH_EMULATOR_HOST");
    if (emulator.empty()) {
        return FirebaseEndpoints{};
    }
    // Only a warning: the emulator endpoints are returned anyway, and the plain-http requests to
    // another host are refused by the transport.
    if (!isLoopbackHostPort(emulator)) {
        logWarning(
            "Firebase: FIREBASE_AUTH_EMULATOR_HOST не на этом компьютере, эмулятор принимается "
            "только по адресу 127.0.0.1, ::1 или localhost: запросы входа не отправляются");
    }
    return forEmulator(emulator);
}

bool FirebaseEndpoints::isLoopbackHostPort(const std::string& hostPort) {
    std::string host = hostPort;
    if (!host.empty() && host.front() == '[') {
        host = host.substr(0, host.find(']') + 1);  // "[::1]:9099"
    } else if (const auto colon = host.rfind(':'); colon != std::string::npos) {
        host.resize(colon);
    }
    // Nothing that could change the URL's host ("127.0.0.1@evil", "a/b").
    if (host.find_first_of("@/?#\\ ") != std::string::npos) {
        return false;
    }
    return isLoopbackHost(host);
}

bool FirebaseSession::hasUsableToken(TimePoint now) const {
    // An expiry four minutes ahead is already unusable, since the margin is five minutes; an empty
    // token, as after reading the keyring, is never usable.
    return !idToken.empty() && expiry - now > kTokenRefreshMargin;
}

std::optional<FirebaseSession> sessionFromSignIn(const std::string& body, TimePoint now) {
    const json answer = json::parse(body, nullptr, false);
    if (!answer.is_object()) {
        return std::nullopt;
    }
    FirebaseSession session;
    const auto uid = stringAt(answer, "localId");
    const auto idToken = tokenAt(answer, "idToken");
    const auto refreshToken = tokenAt(answer, "refreshToken");
    // The user's id needs only to be a non-empty string; the two tokens must also pass the
    // printable-ASCII check.
    if (!uid || !idToken || !refreshToken) {
        return std::nullopt;
    }
    const auto expiry = expiryOf(*idToken, secondsAt(answer, "expiresIn"), now);
    if (!expiry) {
        return std::nullopt;
    }
    session.uid = *uid;
    session.email = stringAt(answer, "email");
    session.displayName = stringAt(answer, "displayName");
    session.idToken = *idToken;
    session.refreshToken = *refreshToken;
    session.expiry = *expiry;
    return session;
}

bool applyTokenAnswer(FirebaseSession& session, const std::string& body, TimePoint now) {
    const json answer = json::parse(body, nullptr, false);
    if (!answer.is_object()) {
        return false;
    }
    const auto idToken = tokenAt(answer, "id_token");
    // A refresh_token that is present but empty or unprintable rejects the whole answer; an absent
    // one keeps the current refresh token.
    if (!idToken || (answer.contains("refresh_token") && !tokenAt(answer, "refresh_token"))) {
        return false;
    }
    const auto expiry = expiryOf(*idToken, secondsAt(answer, "expires_in"), now);
    if (!expiry) {
        return false;
    }
    // Nothing is written until every check has passed, so a refused answer leaves the session
    // untouched.
    session.idToken = *idToken;
    session.expiry = *expiry;
    if (auto refreshToken = stringAt(answer, "refresh_token")) {
        session.refreshToken = std::move(*refreshToken);
    }
    return true;
}

std::string storedSession(const FirebaseSession& session) {
    // The ID token and its expiry are left out, so a restored session starts with an empty token
    // and must be refreshed before use.
    json stored = {{"uid", session.uid}, {"refreshToken", session.refreshToken}};
    if (session.email) {
        stored["email"] = *session.email;
    }
    if (session.displayName) {
        stored["displayName"] = *session.displayName;
    }
    return stored.dump();
}

std::optional<FirebaseSession> sessionFromStored(const std::string& text) {
    const json stored = json::parse(text, nullptr, false);
    if (!stored.is_object()) {
        return std::nullopt;
    }
    const auto uid = stringAt(stored, "uid");
    const auto refreshToken = stringAt(stored, "refreshToken");
    if (!uid || !refreshToken) {
        return std::nullopt;
    }
    FirebaseSession session;
    session.uid = *uid;
    session.refreshToken = *refreshToken;
    session.email = stringAt(stored, "email");
    session.displayName = stringAt(stored, "displayName");
    return session;
}

IDTokenClaims claimsOf(const std::string& idToken) {
    const auto first = idToken.find('.');
    // Needs two dots: the payload is the text between them, and whatever follows the second dot is
    // not read.
    const auto second = first == std::string::npos ? first : idToken.find('.', first + 1);
    if (second == std::string::npos) {
        return {};
    }
    // A payload that does not decode to a JSON object gives empty claims.
    const QByteArray payload = QByteArray::fromBase64(
        QByteArray::fromStdString(idToken.substr(first + 1, second - first - 1)),
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    const json claims = json::parse(payload.toStdString(), nullptr, false);
    if (!claims.is_object()) {
        return {};
    }
    IDTokenClaims result;
    if (claims.contains("exp") && claims["exp"].is_number_integer()) {
        // Kept inside the clock's range (years 1970 to 2200): a huge claim cannot overflow it.
        constexpr long long kLatest = 7'258'118'400;
        // An unsigned value is clipped before conversion, so a value above the long long range
        // cannot wrap negative. The clamp below then turns a negative exp into the epoch.
        const long long exp = claims["exp"].is_number_unsigned()
                                  ? static_cast<long long>(std::min<unsigned long long>(
                                        claims["exp"].get<unsigned long long>(), kLatest))
                                  : claims["exp"].get<long long>();
        result.expiry = TimePoint(std::chrono::seconds(std::clamp(exp, 0LL, kLatest)));
    }
    // The audience is taken only when aud is a non-empty string; an array aud gives nothing.
    result.audience = stringAt(claims, "aud");
    return result;
}
