#pragma once

#include "accounts/google_sign_in_result.h"
#include "accounts/google_sign_in_store.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class QNetworkAccessManager;
class QNetworkReply;

// Google sign-in on the desktop by the installed-application OAuth flow: the
// system browser shows Google's consent page, Google redirects the browser to
// a one-shot listener on 127.0.0.1, and the code it brings is traded, with the
// PKCE verifier, for the tokens. Everything runs on this object's thread
// without waiting on it; each sign-in ends with exactly one completion call,
// queued to this object's thread (dropped if the object is gone).
class GoogleOAuth : public QObject {
    Q_OBJECT

public:
    // Shows a URL to the user; false when it could not.
    using BrowserOpener = std::function<bool(const QUrl&)>;
    using Completion = std::function<void(const GoogleSignInResult&)>;

    struct Options {
        QString clientID;
        // Deployment data; sent to the token endpoint only when not empty.
        QString clientSecret;
        QUrl authorizationEndpoint{QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth")};
        QUrl tokenEndpoint{QStringLiteral("https://oauth2.googleapis.com/token")};
        // How long the browser has to come back.
        std::chrono::milliseconds redirectTimeout = std::chrono::minutes(5);
        std::chrono::milliseconds exchangeTimeout = std::chrono::seconds(30);
        // Empty: QDesktopServices::openUrl.
        BrowserOpener openBrowser;
        // The Secret Service "service" attribute of the stored sign-in.
        std::string keyringService;
        // The redirect listener serves at most this many connections at
        // once, and drops one that has not sent its request within the time-out.
        int maxListenerConnections = 4;
        std::chrono::milliseconds listenerReadTimeout = std::chrono::seconds(10);
        // Called at the start of every sign-in to read the deployment data
        // again (a client id added since launch is used); may be empty.
        std::function<void(Options&)> reload;
    };

    explicit GoogleOAuth(Options options, QObject* parent = nullptr);
    // A running sign-in ends without its completion call.
    ~GoogleOAuth() override;

    // Starts a sign-in. While one runs, another call fails at once with
    // google_sign_in_error::alreadyRunning and leaves the running one alone.
    // Without a client id (notConfigured), or with a token endpoint on plain
    // http to another machine (insecureEndpoint), it fails at once and no
    // browser is opened. A redirect with another sign-in's state is answered
    // 400 and the sign-in goes on waiting for its own.
    void signIn(Completion completion);
    // Ends the running sign-in with google_sign_in_error::cancelled.
    void cancel();
    bool isRunning() const { return flow_ != nullptr; }

    // A URL the desktop opened with the application: the redirect of the
    // running sign-in when it is addressed to its listener. True when taken.
    bool handleOpenedURL(const QUrl& url);

    // From now on each sign-in is kept in the keyring item `item`, replacing
    // the one before. Returns the client's name, for the log.
    std::string useSignInStore(const std::string& item);
    GoogleSignInStore* signInStore() { return store_.get(); }

private:
    struct Flow;

    QUrl authorizationURL(const Flow& flow) const;
    void handleRedirect(const QUrlQuery& query);
    void handleTokenReply(QNetworkReply* reply);
    // Ends the running sign-in; the completion gets `result`.
    void finish(GoogleSignInResult result);
    // Stops the listener, the timer and the token request of the running sign-in.
    std::unique_ptr<Flow> takeFlow(bool signedIn);
    void complete(Completion completion, GoogleSignInResult result);

    Options options_;
    QNetworkAccessManager* network_;
    std::unique_ptr<Flow> flow_;
    std::unique_ptr<GoogleSignInStore> store_;
};

// The PKCE challenge of `verifier` by the S256 method: base64url, no padding,
// of its SHA-256.
std::string pkceChallenge(std::string_view verifier);
