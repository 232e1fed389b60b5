#pragma once

#include "accounts/firebase_auth.h"
#include "accounts/google_oauth.h"
#include "providers/error_value.h"

#include "core/deployment_config.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <variant>

// What Sign in with Apple hands back: its identity token (absent, or bytes
// that are not UTF-8 text, when Apple sent none that can be read) and the
// user's name, given only the first time.
struct AppleAuthorization {
    std::optional<std::string> identityToken;
    std::optional<std::string> fullName;
};
using AppleOutcome = std::variant<AppleAuthorization, ErrorValue>;
// Presents Sign in with Apple for a request carrying `hashedNonce`, then
// calls back once. Linux has no system controller for it: the default one
// answers with an error.
using AppleController =
    std::function<void(const std::string& hashedNonce, std::function<void(AppleOutcome)>)>;

// The user's account: sign-in with Google or Apple (each exchanged for a
// Firebase user), sign-out, and the signed-in state as the settings window
// shows it. Tokens, codes and nonces never reach the log; the user's id and
// e-mail do.
class Accounts : public QObject {
    Q_OBJECT

public:
    struct SignedInUser {
        std::string uid;
        std::optional<std::string> email;
    };

    // Google's client from the deployment data; QUILLOAI_GOOGLE_AUTH_URL and
    // QUILLOAI_GOOGLE_TOKEN_URL (environment) replace its endpoints. Both are
    // read again when a sign-in starts.
    static GoogleOAuth::Options googleOptions(const DeploymentConfig& config);

    Accounts(FirebaseAuth& firebase, GoogleOAuth::Options google, AppleController apple = {},
             QObject* parent = nullptr);
    ~Accounts() override;

    // Logs "Firebase: отсутствует clientID" when Google has no client id.
    void configureFirebase();
    // Google's client keeps its last sign-in in the keyring item "auth".
    void configureGoogleSignInKeychain();
    // URLs the desktop opened with the application go to Google's client.
    void handleOpenedURL(const QUrl& url);
    GoogleOAuth& google() { return google_; }
    // Follows the signed-in user: logs each change and updates the window.
    void startAuthStateListener();
    void stopAuthStateListener();

    void signInWithGoogle();
    void signInWithApple();
    // Signs out; when the keyring keeps the stored user, nothing changes and
    // signOutFailed says why.
    void signOut();
    // Tells the window the signed-in state (see accountShown).
    void updateAuthUI();

    const std::optional<SignedInUser>& currentUser() const { return currentUser_; }
    // False with the default controller: this desktop has none.
    bool appleSignInAvailable() const { return appleAvailable_; }
    const std::optional<std::string>& currentNonce() const { return currentNonce_; }

signals:
    // Signed in: `emailText` is the e-mail or "Email не указан"; signed out: empty.
    void accountShown(bool signedIn, const QString& emailText);
    // A sign-out the keyring refused, in words for the user.
    void signOutFailed(const QString& text);

private:
    void googleFinished(const GoogleSignInResult& result);
    void appleFinished(const AppleOutcome& outcome);
    void userChanged(std::shared_ptr<FirebaseUser> user);

    FirebaseAuth& firebase_;
    GoogleOAuth::Options googleOptions_;
    GoogleOAuth google_;
    bool appleAvailable_;  // a controller was given
    AppleController apple_;
    std::optional<FirebaseAuth::ListenerHandle> listener_;
    std::optional<SignedInUser> currentUser_;
    std::optional<std::string> currentNonce_;
};

// "<description> (домен=<domain>, код=<code>)", the way failures are logged.
std::string describeError(const ErrorValue& error);
