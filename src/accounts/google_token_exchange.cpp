/*
 * Builds the form body for the authorisation-code exchange, posts it to the token endpoint and
 * turns the finished reply into a GoogleSignInResult. The caller starts the request with
 * postGoogleTokenRequest and, once the reply has finished, passes it to readGoogleTokenReply. That
 * function checks the size flag, then whether any HTTP status arrived, then hands the status and
 * body to parseGoogleTokenResponse. The size limit is enforced by a lambda attached to the reply,
 * which records an oversized answer as a dynamic property on the reply so that
 * readGoogleTokenReply can tell it apart from other aborts.
 */
#include "accounts/google_token_exchange.h"

#include "core/secret_text.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Set on a reply that was aborted for its size.
constexpr const char* kTooLargeProperty = "quilloTooLarge";

// Server texts end up in the user's log; a runaway one is cut here.
constexpr std::size_t kMaxServerTextSize = 300;

// Cuts by bytes and then appends an ellipsis, so a 500-byte text comes out as its first 300 bytes
// followed by "…".
std::string bounded(std::string text) {
    if (text.size() > kMaxServerTextSize) {
        text.resize(kMaxServerTextSize);
        text += "…";
    }
    return text;
}

// A missing key and a value of another type are treated alike: {"email": 5} gives no value for
// "email".
std::optional<std::string> stringField(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// Only the value is percent-encoded; names are literals. A value of "a b/c" is appended as
// "a%20b%2Fc". The '&' separator depends on the body being empty before the first field.
void addField(QByteArray& body, const char* name, const QString& value) {
    if (!body.isEmpty()) {
        body += '&';
    }
    body += name;
    body += '=';
    body += QUrl::toPercentEncoding(value);
}

// {"error": "invalid_grant", "error_description": "Bad Request"} as
// "invalid_grant (Bad Request)"; a body that is no such object as nothing.
std::string refusalText(const QByteArray& body) {
    // With exceptions off, malformed JSON yields a discarded value, which is not an object, so a
    // non-JSON error page produces no text.
    const json parsed = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) {
        return {};
    }
    const std::optional<std::string> error = stringField(parsed, "error");
    const std::optional<std::string> description = stringField(parsed, "error_description");
    if (error && description) {
        return *error + " (" + *description + ")";
    }
    // When only one of the two fields is present, that one is returned alone; when neither is
    // present, the result is empty.
    return error.value_or(description.value_or(""));
}

}  // namespace

// "code" is always the first field, so no leading '&' is written. The client secret is left out
// entirely when it is empty.
QByteArray googleTokenRequestBody(const GoogleTokenRequest& request) {
    QByteArray body;
    addField(body, "code", request.code);
    addField(body, "client_id", request.clientID);
    if (!request.clientSecret.isEmpty()) {
        addField(body, "client_secret", request.clientSecret);
    }
    addField(body, "code_verifier", request.codeVerifier);
    addField(body, "redirect_uri", request.redirectURI);
    addField(body, "grant_type", QStringLiteral("authorization_code"));
    return body;
}

QNetworkReply* postGoogleTokenRequest(QNetworkAccessManager& network,
                                      const GoogleTokenRequest& request) {
    // The endpoint comes from the request, so the caller decides where the code is sent.
    QNetworkRequest post(request.endpoint);
    post.setHeader(QNetworkRequest::ContentTypeHeader,
                   QByteArrayLiteral("application/x-www-form-urlencoded"));
    post.setRawHeader("Accept", "application/json");
    // With manual redirects, a 3xx answer finishes the reply with that status, and
    // parseGoogleTokenResponse reports it as a refusal.
    post.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                      QNetworkRequest::ManualRedirectPolicy);
    // The millisecond count is narrowed to int; the default of 30000 fits easily.
    post.setTransferTimeout(static_cast<int>(request.timeout.count()));
    QNetworkReply* reply = network.post(post, googleTokenRequestBody(request));
    // The reply holds at most a little more than the bound: past it, Qt stops
    // reading from the connection, and the transfer is aborted.
    reply->setReadBufferSize(kMaxTokenReplyBytes + 1);
    // total is the announced length, or -1 when unknown. A Content-Length of 2 MiB already exceeds
    // 1048576 on the first progress signal and aborts the transfer before the body arrives.
    auto check = [reply](qint64 received, qint64 total) {
        if (received > kMaxTokenReplyBytes || total > kMaxTokenReplyBytes) {
            reply->setProperty(kTooLargeProperty, true);
            reply->abort();
        }
    };
    // The reply is the context object, so both connections end when the reply is destroyed.
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, check);
    // readyRead checks the bytes actually buffered, which covers answers that announce no length.
    QObject::connect(reply, &QNetworkReply::readyRead, reply,
                     [reply, check] { check(reply->bytesAvailable(), -1); });
    return reply;
}

GoogleSignInResult readGoogleTokenReply(QNetworkReply& reply) {
    // Checked before the status, because an aborted reply may already carry a status while its
    // body is cut short. kMaxTokenReplyBytes >> 20 is 1, so the message names 1 MiB.
    if (reply.property(kTooLargeProperty).toBool()) {
        return GoogleSignInResult::failure(google_sign_in_error::replyTooLarge,
                                           "ответ сервера токенов больше " +
                                               std::to_string(kMaxTokenReplyBytes >> 20) +
                                               " МиБ, он отброшен");
    }
    // With no HTTP status, the failure takes the network domain and the QNetworkReply error code.
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        // No HTTP answer at all: refused, unreachable, timed out, TLS failed.
        return GoogleSignInResult::failure(
            {kGoogleSignInNetworkDomain, static_cast<long>(reply.error()),
             "сервер токенов недоступен: " + reply.errorString().toStdString()});
    }
    return parseGoogleTokenResponse(status.toInt(), reply.readAll());
}

GoogleSignInResult parseGoogleTokenResponse(int status, const QByteArray& body) {
    // Any status outside 2xx, redirects included, is a refusal. For example, 400 with
    // {"error":"invalid_grant","error_description":"Bad Request"} adds ": invalid_grant (Bad
    // Request)" after the status.
    if (status < 200 || status > 299) {
        const std::string text = refusalText(body);
        return GoogleSignInResult::failure(
            {kGoogleSignInHTTPDomain, status,
             "сервер токенов отказал, статус " + std::to_string(status) +
                 (text.empty() ? std::string() : ": " + bounded(text))});
    }
    const json parsed = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) {
        return GoogleSignInResult::failure(google_sign_in_error::invalidTokenResponse,
                                           "ответ сервера токенов — не объект JSON");
    }
    GoogleSignInTokens tokens;
    const std::optional<std::string> accessToken = stringField(parsed, "access_token");
    // An empty access token counts the same as a missing one.
    if (!accessToken || accessToken->empty()) {
        return GoogleSignInResult::failure(google_sign_in_error::invalidTokenResponse,
                                           "в ответе сервера токенов нет access_token");
    }
    tokens.accessToken = *accessToken;
    // A non-string id_token is treated as absent, not as an error.
    tokens.idToken = stringField(parsed, "id_token");
    // A token is refused for any byte outside printable ASCII; the header explains that it would
    // go into a header.
    if (!isPrintableAscii(tokens.accessToken) ||
        (tokens.idToken && !isPrintableAscii(*tokens.idToken))) {
        return GoogleSignInResult::failure(google_sign_in_error::invalidTokenResponse,
                                           "токен в ответе сервера токенов содержит недопустимые "
                                           "символы");
    }
    // When the ID token yields no e-mail, the sign-in still succeeds, with no e-mail set.
    if (tokens.idToken) {
        tokens.email = emailFromIDToken(*tokens.idToken);
    }
    return GoogleSignInResult::success(std::move(tokens));
}

std::optional<std::string> emailFromIDToken(const std::string& idToken) {
    // header.payload.signature, each part base64url without padding.
    const QByteArrayList parts = QByteArray::fromStdString(idToken).split('.');
    // Anything other than exactly three dot-separated parts gives no e-mail. Only the middle part
    // is decoded.
    if (parts.size() != 3) {
        return std::nullopt;
    }
    const QByteArray::FromBase64Result payload = QByteArray::fromBase64Encoding(
        parts[1], QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    // Because decoding aborts on errors, a payload containing characters outside base64url gives
    // no e-mail rather than partial claims.
    if (!payload) {
        return std::nullopt;
    }
    const json claims = json::parse(payload.decoded.begin(), payload.decoded.end(), nullptr,
                                    /*allow_exceptions=*/false);
    if (!claims.is_object()) {
        return std::nullopt;
    }
    std::optional<std::string> email = stringField(claims, "email");
    // An empty "email" claim is reported as no e-mail.
    if (email && email->empty()) {
        return std::nullopt;
    }
    return email;
}
