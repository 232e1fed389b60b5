#include "accounts/firebase_session.h"

#include <QByteArray>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using TimePoint = std::chrono::system_clock::time_point;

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
            return std::stoll(value.get<std::string>());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The token's expiry: its lifetime counted from `now`, else its exp claim.
std::optional<TimePoint> expiryOf(const std::string& idToken, std::optional<long long> lifetime,
                                  TimePoint now) {
    if (lifetime && *lifetime > 0) {
        return now + std::chrono::seconds(*lifetime);
    }
    return claimsOf(idToken).expiry;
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
    return emulator.empty() ? FirebaseEndpoints{} : forEmulator(emulator);
}

bool FirebaseSession::hasUsableToken(TimePoint now) const {
    return !idToken.empty() && expiry - now > kTokenRefreshMargin;
}

std::optional<FirebaseSession> sessionFromSignIn(const std::string& body, TimePoint now) {
    const json answer = json::parse(body, nullptr, false);
    if (!answer.is_object()) {
        return std::nullopt;
    }
    FirebaseSession session;
    const auto uid = stringAt(answer, "localId");
    const auto idToken = stringAt(answer, "idToken");
    const auto refreshToken = stringAt(answer, "refreshToken");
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
    const auto idToken = stringAt(answer, "id_token");
    if (!idToken) {
        return false;
    }
    const auto expiry = expiryOf(*idToken, secondsAt(answer, "expires_in"), now);
    if (!expiry) {
        return false;
    }
    session.idToken = *idToken;
    session.expiry = *expiry;
    if (auto refreshToken = stringAt(answer, "refresh_token")) {
        session.refreshToken = std::move(*refreshToken);
    }
    return true;
}

std::string storedSession(const FirebaseSession& session) {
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
    const auto second = first == std::string::npos ? first : idToken.find('.', first + 1);
    if (second == std::string::npos) {
        return {};
    }
    const QByteArray payload = QByteArray::fromBase64(
        QByteArray::fromStdString(idToken.substr(first + 1, second - first - 1)),
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    const json claims = json::parse(payload.toStdString(), nullptr, false);
    if (!claims.is_object()) {
        return {};
    }
    IDTokenClaims result;
    if (claims.contains("exp") && claims["exp"].is_number_integer()) {
        result.expiry = TimePoint(std::chrono::seconds(claims["exp"].get<long long>()));
    }
    result.audience = stringAt(claims, "aud");
    return result;
}
