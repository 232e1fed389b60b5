#pragma once

#include "accounts/google_sign_in_result.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>
#include <string>

class QNetworkAccessManager;
class QNetworkReply;

// The last step of the installed-application flow: the authorisation code
// and the PKCE verifier traded for tokens at the token endpoint.
struct GoogleTokenRequest {
    QUrl endpoint;
    QString code;
    QString clientID;
    QString clientSecret;  // sent only when not empty
    QString codeVerifier;
    QString redirectURI;
    std::chrono::milliseconds timeout{30'000};
};

// The form body (application/x-www-form-urlencoded), every value escaped.
QByteArray googleTokenRequestBody(const GoogleTokenRequest& request);

// Starts the POST; the reply belongs to `network` and finishes on its thread.
// Redirects are not followed: the code must not travel anywhere else. An
// answer larger than kMaxTokenReplyBytes is cut off (aborted) as it grows.
QNetworkReply* postGoogleTokenRequest(QNetworkAccessManager& network,
                                      const GoogleTokenRequest& request);

// Far above any real token answer (a few kilobytes).
inline constexpr qint64 kMaxTokenReplyBytes = 1 << 20;

// The outcome of a finished token request.
GoogleSignInResult readGoogleTokenReply(QNetworkReply& reply);

// The outcome of a token endpoint's answer: status and body. A token that
// holds anything but printable ASCII is refused: it would go into a header.
GoogleSignInResult parseGoogleTokenResponse(int status, const QByteArray& body);

// The "email" claim of an ID token's payload, when there is one. The
// signature is not checked here: the token came straight from Google's token
// endpoint over verified TLS, which OpenID Connect accepts instead.
std::optional<std::string> emailFromIDToken(const std::string& idToken);
