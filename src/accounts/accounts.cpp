/*
 * Connects the settings window to sign-in. Google's OAuth client or an Apple controller produces a
 * credential, which Accounts hands to FirebaseAuth. A Firebase state listener, queued onto this
 * object's thread, keeps currentUser_ and the window in step through accountShown. Callbacks that
 * reach back into Accounts hold it through a QPointer and check it before use, so an Accounts
 * destroyed meanwhile is not touched. currentUser_ is filled only by that listener, so without
 * startAuthStateListener no sign-in ever shows as signed in.
 */
#include "accounts/accounts.h"

#include "accounts/nonce.h"
#include "core/log.h"
#include "providers/event_lines.h"

#include <QPointer>

namespace {

// Length of the raw nonce. Apple receives only its SHA-256, while Firebase receives the raw string
// together with Apple's identity token.
constexpr std::size_t kNonceLength = 32;

// The system controller Linux does not have.
void noAppleController(const std::string&, std::function<void(AppleOutcome)> done) {
    // Answers at once, on the caller's thread, with domain AppleSignIn and code 1. signInWithApple
    // still queues the answer, so appleFinished logs it on a later turn of the event loop.
    done(ErrorValue{"AppleSignIn", 1, "Вход через Apple на Linux недоступен"});
}

}  // namespace

// Example: description "x", domain "d" and code 7 give "x (домен=d, код=7)".
std::string describeError(const ErrorValue& error) {
    return error.description + " (домен=" + error.domain + ", код=" + std::to_string(error.code) +
           ")";
}

namespace {

// The parts of Google's client that come from the deployment data and the environment.
void readGoogleClient(GoogleOAuth::Options& options, const DeploymentConfig& config) {
    // Both values are taken from the deployment data unchanged. An empty client id is reported
    // only by configureFirebase.
    options.clientID = QString::fromStdString(config.value(DeploymentConfig::googleClientID));
    options.clientSecret =
        QString::fromStdString(config.value(DeploymentConfig::googleClientSecret));
    // An unset or empty variable leaves the endpoint as it was. On the first read that is the
    // default; on a reload it is whatever the current options already hold.
    if (const QByteArray url = qgetenv("QUILLOAI_GOOGLE_AUTH_URL"); !url.isEmpty()) {
        options.authorizationEndpoint = QUrl(QString::fromUtf8(url));
    }
    if (const QByteArray url = qgetenv("QUILLOAI_GOOGLE_TOKEN_URL"); !url.isEmpty()) {
        options.tokenEndpoint = QUrl(QString::fromUtf8(url));
    }
}

}  // namespace

GoogleOAuth::Options Accounts::googleOptions(const DeploymentConfig& config) {
    GoogleOAuth::Options options;
    readGoogleClient(options, config);
    // A client id written into config.json after launch is found at the next sign-in.
    options.reload = [](GoogleOAuth::Options& current) {
        readGoogleClient(current, DeploymentConfig::load());
    };
    return options;
}

// googleOptions_ is copied from `google` before google_ takes it by move. This works only because
// googleOptions_ is declared before google_ and members are initialized in declaration order. An
// empty `apple` leaves appleAvailable_ false and installs noAppleController, so apple_ is always
// callable.
Accounts::Accounts(FirebaseAuth& firebase, GoogleOAuth::Options google, AppleController apple,
                   QObject* parent)
    : QObject(parent),
      firebase_(firebase),
      googleOptions_(google),
      google_(std::move(google)),
      appleAvailable_(static_cast<bool>(apple)),
      apple_(apple ? std::move(apple) : AppleController(noAppleController)) {}

// Removing the listener stops FirebaseAuth from starting new calls into this object. Calls already
// queued are covered by the QPointer inside them.
Accounts::~Accounts() {
    stopAuthStateListener();
}

// Checks the copy taken at construction, so a client id that only a later reload finds is still
// reported missing here.
void Accounts::configureFirebase() {
    if (googleOptions_.clientID.isEmpty()) {
        logError("Firebase: отсутствует clientID");
    }
}

void Accounts::configureGoogleSignInKeychain() {
    const std::string client = google_.useSignInStore("auth");
    log(client + ": keychain переключён на Data Protection Keychain");
}

void Accounts::handleOpenedURL(const QUrl& url) {
    google_.handleOpenedURL(url);
}

void Accounts::startAuthStateListener() {
    // A second registration would report every change twice; the stored handle prevents it.
    if (listener_) {
        return;
    }
    QPointer<Accounts> self(this);
    // The listener runs on the client's thread: the state changes on the main one.
    listener_ = firebase_.addStateListener([self](std::shared_ptr<FirebaseUser> user) {
        // self is checked inside the queued call rather than before posting, because the object
        // may be destroyed between the two.
        QMetaObject::invokeMethod(
            self,
            [self, user = std::move(user)] {
                if (self) {
                    self->userChanged(user);
                }
            },
            Qt::QueuedConnection);
    });
}

void Accounts::stopAuthStateListener() {
    if (listener_) {
        firebase_.removeStateListener(*listener_);
        listener_.reset();
    }
}

void Accounts::userChanged(std::shared_ptr<FirebaseUser> user) {
    // A null user means nobody is signed in. The listener's first call can already be null when
    // the keyring holds no user.
    if (!user) {
        currentUser_.reset();
        log("Авторизация: пользователь вышел");
    } else {
        currentUser_ = SignedInUser{user->uid(), user->email()};
        const std::optional<std::string> email = user->email();
        log("Авторизация: пользователь вошёл uid=" + privateValue(user->uid()) +
            ", email=" + (email ? privateValue(*email) : std::string("нет")));
    }
    updateAuthUI();
}

void Accounts::signInWithGoogle() {
    log("Вход Google: начинаю авторизацию");
    QPointer<Accounts> self(this);
    google_.signIn([self](const GoogleSignInResult& result) {
        if (self) {
            self->googleFinished(result);
        }
    });
}

void Accounts::googleFinished(const GoogleSignInResult& result) {
    // Neither early exit touches currentUser_. Firebase needs the ID token, so a success without
    // one is treated as a failure.
    if (!result.ok()) {
        logError("Ошибка входа Google: " + describeError(result.error()));
        return;
    }
    const GoogleSignInTokens& tokens = result.tokens();
    if (!tokens.idToken) {
        logError("Ошибка входа Google: отсутствует идентификационный токен");
        return;
    }
    log("Вход Google: получены токены, email=" +
        (tokens.email ? privateValue(*tokens.email) : std::string("нет")));
    QPointer<Accounts> self(this);
    // The access token is passed along as an optional value. The user handed back is unused,
    // because currentUser_ is set through the state listener.
    firebase_.signIn(GoogleCredential{*tokens.idToken, tokens.accessToken},
                     [self](std::shared_ptr<FirebaseUser>, std::optional<FirebaseAuthError> error) {
                         QMetaObject::invokeMethod(
                             self,
                             [self, error = std::move(error)] {
                                 // The error is logged even when Accounts is already gone; only
                                 // the window update needs self.
                                 if (error) {
                                     logError(signInErrorLogLine(*error));
                                 }
                                 if (self) {
                                     self->updateAuthUI();
                                 }
                             },
                             Qt::QueuedConnection);
                     });
}

void Accounts::signInWithApple() {
    // The raw nonce stays in currentNonce_ for appleFinished; only its hash leaves through the
    // controller.
    currentNonce_ = randomNonceString(kNonceLength);
    QPointer<Accounts> self(this);
    apple_(sha256(*currentNonce_), [self](AppleOutcome outcome) {
        QMetaObject::invokeMethod(
            self,
            [self, outcome = std::move(outcome)] {
                if (self) {
                    self->appleFinished(outcome);
                }
            },
            Qt::QueuedConnection);
    });
}

void Accounts::appleFinished(const AppleOutcome& outcome) {
    // The variant holds exactly one alternative, so after this check the std::get below cannot
    // throw.
    if (const auto* error = std::get_if<ErrorValue>(&outcome)) {
        logError("Ошибка входа Apple: " + describeError(*error));
        return;
    }
    const AppleAuthorization& authorization = std::get<AppleAuthorization>(outcome);
    // One slot: a later request's nonce serves an earlier request's late answer.
    if (!currentNonce_) {
        logError("Ошибка входа Apple: отсутствует nonce");
        return;
    }
    if (!authorization.identityToken || !isValidUtf8(*authorization.identityToken)) {
        logError("Ошибка входа Apple: не удалось получить идентификационный токен");
        return;
    }
    log("Вход Apple: получен идентификационный токен");
    // No window update here. On success the state listener reports the new user; on failure only
    // the log shows it.
    firebase_.signIn(
        AppleCredential{*authorization.identityToken, *currentNonce_, authorization.fullName},
        [](std::shared_ptr<FirebaseUser>, std::optional<FirebaseAuthError> error) {
            if (error) {
                logError("Ошибка входа Apple в Firebase: " + describeFirebaseError(*error));
            }
        });
}

void Accounts::signOut() {
    // Google's stored sign-in stays: signing in again may skip the account choice.
    QPointer<Accounts> self(this);
    // currentUser_ is cleared only after the keyring released the stored user. It does not wait
    // for the listener's null report.
    firebase_.signOut([self](std::optional<FirebaseAuthError> error) {
        QMetaObject::invokeMethod(
            self,
            [self, error = std::move(error)] {
                if (!self) {
                    return;
                }
                if (error) {
                    // The user stays signed in: the window keeps showing so.
                    logError("Ошибка выхода из аккаунта: " + describeFirebaseError(*error));
                    emit self->signOutFailed(
                        QStringLiteral(
                            "Ошибка выхода из аккаунта: связка ключей не удалила сохранённый вход "
                            "(%1). Вы по-прежнему в аккаунте.")
                            .arg(QString::fromStdString(
                                error->failureReason.value_or(error->description))));
                    return;
                }
                self->currentUser_.reset();
                self->updateAuthUI();
            },
            Qt::QueuedConnection);
    });
}

void Accounts::updateAuthUI() {
    // A user without an e-mail still shows as signed in, with a placeholder text rather than an
    // empty one.
    if (currentUser_) {
        emit accountShown(true, currentUser_->email ? QString::fromStdString(*currentUser_->email)
                                                    : QStringLiteral("Email не указан"));
    } else {
        emit accountShown(false, QString());
    }
}
