/*
 * Drives one browser sign-in at a time through the Flow record held in flow_. signIn() checks the
 * configuration, starts a loopback listener and a timeout timer, and opens the browser. The
 * redirect, arriving from the listener or from handleOpenedURL(), is checked against the flow's
 * state, and its code is posted with the verifier to the token endpoint. Every outcome passes
 * through finish(), which tears the flow down in takeFlow() and queues the completion, so a second
 * finish() (a late timeout, a cancel) does nothing.
 */
#include "accounts/google_oauth.h"

#include "accounts/google_redirect_listener.h"
#include "accounts/google_token_exchange.h"
#include "accounts/nonce.h"
#include "core/log.h"
#include "providers/http_transport.h"

#include <QByteArray>
#include <QDesktopServices>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

namespace {

// PKCE allows 43 to 128 characters; the nonce alphabet is all unreserved ones.
constexpr std::size_t kVerifierLength = 64;
constexpr std::size_t kStateLength = 32;

// Text from the redirect goes into error descriptions, so into the log.
constexpr qsizetype kMaxRedirectTextSize = 200;

// Decodes the value first, then keeps at most 200 characters; an absent item yields an empty
// string.
QString redirectValue(const QUrlQuery& query, const QString& name) {
    return query.queryItemValue(name, QUrl::FullyDecoded).left(kMaxRedirectTextSize);
}

// Whether the code and verifier may go to `endpoint`: over https, or over
// plain http only to this machine.
bool mayCarryCode(const QUrl& endpoint) {
    // The scheme is compared in lower case, so "HTTPS" counts as https and "HTTP" still needs a
    // loopback host.
    const QString scheme = endpoint.scheme().toLower();
    return scheme == QLatin1String("https") ||
           (scheme == QLatin1String("http") && isLoopbackHost(endpoint.host().toStdString()));
}

}  // namespace

// The QPointer fields turn null when their objects are deleted elsewhere, so takeFlow() only
// touches objects that still exist.
struct GoogleOAuth::Flow {
    Completion completion;
    std::string verifier;
    std::string state;
    QString redirectURI;
    QPointer<GoogleRedirectListener> listener;
    QPointer<QTimer> timer;
    QPointer<QNetworkReply> tokenReply;
};

// SHA-256 gives 32 bytes; base64url without padding turns them into 43 characters, since 32 × 8 /
// 6 is 42.67 and rounds up.
std::string pkceChallenge(std::string_view verifier) {
    const auto digest = sha256Digest(verifier);
    return QByteArray(reinterpret_cast<const char*>(digest.data()), digest.size())
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

GoogleOAuth::GoogleOAuth(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), network_(new QNetworkAccessManager(this)) {
    // An opener passed in (a test's, say) is kept as given.
    if (!options_.openBrowser) {
        options_.openBrowser = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    }
}

// takeFlow(false) shows the waiting tab the failure page and aborts any token request, and no
// completion is queued.
GoogleOAuth::~GoogleOAuth() {
    takeFlow(/*signedIn=*/false);
}

// The guards run in order (running, then client id, then endpoint), and each fails through
// complete() before any flow, port or browser exists.
void GoogleOAuth::signIn(Completion completion) {
    if (flow_) {
        complete(std::move(completion),
                 GoogleSignInResult::failure(google_sign_in_error::alreadyRunning,
                                             "вход Google уже идёт"));
        return;
    }
    // Reloading comes before the client id check, so an id added to the deployment data since
    // launch lets this sign-in start.
    if (options_.reload) {
        options_.reload(options_);
    }
    if (options_.clientID.isEmpty()) {
        complete(std::move(completion),
                 GoogleSignInResult::failure(
                     google_sign_in_error::notConfigured,
                     "в данных развёртывания (config.json) нет clientID Google, вход невозможен"));
        return;
    }
    if (!mayCarryCode(options_.tokenEndpoint)) {
        complete(std::move(completion),
                 GoogleSignInResult::failure(google_sign_in_error::insecureEndpoint,
                                             "адрес сервера токенов без шифрования (http) не на "
                                             "этом компьютере, вход не начат"));
        return;
    }
    // A proxy would read the code and the verifier of a plain-http endpoint in clear.
    network_->setProxy(options_.tokenEndpoint.scheme().toLower() == QLatin1String("http")
                           ? QNetworkProxy(QNetworkProxy::NoProxy)
                           : QNetworkProxy(QNetworkProxy::DefaultProxy));
    // flow_ is set before the listener is tried, so finish() has a flow to end and a completion to
    // call if listening fails.
    flow_ = std::make_unique<Flow>();
    flow_->completion = std::move(completion);
    flow_->verifier = randomNonceString(kVerifierLength);
    flow_->state = randomNonceString(kStateLength);

    auto* listener = new GoogleRedirectListener(
        QByteArray::fromStdString(flow_->state),
        {options_.maxListenerConnections, options_.listenerReadTimeout}, this);
    flow_->listener = listener;
    if (!listener->listen()) {
        finish(GoogleSignInResult::failure(google_sign_in_error::listenerFailed,
                                           "не удалось открыть порт на 127.0.0.1"));
        return;
    }
    flow_->redirectURI = QStringLiteral("http://127.0.0.1:%1").arg(listener->port());
    connect(listener, &GoogleRedirectListener::redirectReceived, this,
            &GoogleOAuth::handleRedirect);

    auto* timer = new QTimer(this);
    flow_->timer = timer;
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this] {
        finish(GoogleSignInResult::failure(google_sign_in_error::timedOut,
                                           "браузер не вернулся с ответом Google вовремя"));
    });
    timer->start(options_.redirectTimeout);

    log("Вход Google: открываем браузер, ответ ждём на 127.0.0.1:" +
        std::to_string(listener->port()));
    // Opening comes last, after the listener and the timer are ready; a redirect can only arrive
    // later through the event loop, since the listener reports it by signal.
    if (!options_.openBrowser(authorizationURL(*flow_))) {
        finish(GoogleSignInResult::failure(google_sign_in_error::browserNotOpened,
                                           "не удалось открыть браузер"));
    }
}

// With no sign-in running, finish() returns at once and nothing is reported.
void GoogleOAuth::cancel() {
    finish(GoogleSignInResult::failure(google_sign_in_error::cancelled, "вход Google отменён"));
}

// Scheme, host, port and state must all match the running flow's; the path is not compared. False
// leaves the URL to other handlers and leaves the flow untouched.
bool GoogleOAuth::handleOpenedURL(const QUrl& url) {
    if (!flow_ || !flow_->listener) {
        return false;
    }
    const QUrl redirect(flow_->redirectURI);
    if (url.scheme() != redirect.scheme() || url.host() != redirect.host() ||
        url.port() != redirect.port() ||
        QUrlQuery(url).queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded).toStdString() !=
            flow_->state) {
        return false;
    }
    handleRedirect(QUrlQuery(url));
    return true;
}

std::string GoogleOAuth::useSignInStore(const std::string& item) {
    store_ = std::make_unique<GoogleSignInStore>(options_.keyringService, item);
    return "GoogleOAuth";
}

// Starting from the endpoint's own query keeps any parameters already in it; the PKCE challenge
// goes out here, while the verifier is sent only in the token request.
QUrl GoogleOAuth::authorizationURL(const Flow& flow) const {
    QUrlQuery query(options_.authorizationEndpoint);
    const auto add = [&query](const char* name, const QString& value) {
        // Encoded here so that "+", "&" or "=" in a value cannot change its meaning.
        query.addQueryItem(QString::fromLatin1(name),
                           QString::fromLatin1(QUrl::toPercentEncoding(value)));
    };
    add("client_id", options_.clientID);
    add("redirect_uri", flow.redirectURI);
    add("response_type", QStringLiteral("code"));
    add("scope", QStringLiteral("openid email profile"));
    add("code_challenge", QString::fromStdString(pkceChallenge(flow.verifier)));
    add("code_challenge_method", QStringLiteral("S256"));
    add("state", QString::fromStdString(flow.state));
    QUrl url = options_.authorizationEndpoint;
    url.setQuery(query);
    return url;
}

// Reached both from the listener's signal and from handleOpenedURL(); with no flow (already
// finished) the redirect is ignored.
void GoogleOAuth::handleRedirect(const QUrlQuery& query) {
    if (!flow_) {
        return;
    }
    // Another page or program may knock at the port: only this sign-in's
    // state ends it (the listener has answered the stranger already).
    if (query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded).toStdString() !=
        flow_->state) {
        logWarning("Вход Google: ответ браузера не относится к этому входу, ждём дальше");
        return;
    }
    // The browser is back: from here on the token request has its own timeout.
    if (flow_->timer) {
        flow_->timer->stop();
    }
    // An "error" item ends the sign-in even if a code came too; the error and its description are
    // each cut to 200 characters before they reach the message.
    if (query.hasQueryItem(QStringLiteral("error"))) {
        QString text = redirectValue(query, QStringLiteral("error"));
        const QString detail = redirectValue(query, QStringLiteral("error_description"));
        if (!detail.isEmpty()) {
            text += QStringLiteral(" (%1)").arg(detail);
        }
        finish(GoogleSignInResult::failure(google_sign_in_error::authorizationDenied,
                                           "Google не разрешил вход: " + text.toStdString()));
        return;
    }
    const QString code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    if (code.isEmpty()) {
        finish(GoogleSignInResult::failure(google_sign_in_error::authorizationDenied,
                                           "в ответе браузера нет кода авторизации"));
        return;
    }
    log("Вход Google: браузер вернулся, обмениваем код на токены");
    GoogleTokenRequest request;
    request.endpoint = options_.tokenEndpoint;
    request.code = code;
    request.clientID = options_.clientID;
    request.clientSecret = options_.clientSecret;
    request.codeVerifier = QString::fromStdString(flow_->verifier);
    request.redirectURI = flow_->redirectURI;
    request.timeout = options_.exchangeTimeout;
    // The reply is remembered in the flow so that takeFlow() can abort it on cancel or
    // destruction.
    QNetworkReply* reply = postGoogleTokenRequest(*network_, request);
    flow_->tokenReply = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { handleTokenReply(reply); });
}

// deleteLater() comes first so the reply is freed on every path, including when it belongs to a
// flow that already ended.
void GoogleOAuth::handleTokenReply(QNetworkReply* reply) {
    reply->deleteLater();
    if (!flow_ || flow_->tokenReply != reply) {
        return;
    }
    // Cleared before finish() so that takeFlow() does not abort a reply that has already
    // completed.
    flow_->tokenReply = nullptr;
    GoogleSignInResult result = readGoogleTokenReply(*reply);
    if (result.ok()) {
        log(std::string("Вход Google: токены получены, ID-токен ") +
            (result.tokens().idToken ? "есть" : "нет"));
        // Tokens are kept only when the exchange succeeded and a store was chosen with
        // useSignInStore().
        if (store_) {
            store_->save(result.tokens());
        }
    }
    finish(std::move(result));
}

void GoogleOAuth::finish(GoogleSignInResult result) {
    if (!flow_) {
        return;
    }
    // The flow is taken out before the completion is queued, so a new signIn() made from the
    // completion finds none running.
    std::unique_ptr<Flow> flow = takeFlow(result.ok());
    complete(std::move(flow->completion), std::move(result));
}

// flow_ is emptied first, so isRunning() is false and any finish() reached during teardown returns
// at once.
std::unique_ptr<GoogleOAuth::Flow> GoogleOAuth::takeFlow(bool signedIn) {
    std::unique_ptr<Flow> flow = std::move(flow_);
    if (!flow) {
        return flow;
    }
    if (flow->timer) {
        flow->timer->stop();
        flow->timer->deleteLater();
    }
    if (flow->listener) {
        // Disconnected before answering, so a signal the listener still sends cannot reach
        // handleRedirect().
        flow->listener->disconnect(this);
        flow->listener->answer(signedIn);
        flow->listener->deleteLater();
    }
    if (flow->tokenReply) {
        flow->tokenReply->disconnect(this);
        // Disconnected before the abort, so the finished signal the abort emits does not reach
        // handleTokenReply().
        flow->tokenReply->abort();
        flow->tokenReply->deleteLater();
    }
    return flow;
}

// Queued rather than called, so even the immediate failures in signIn() reach the caller only
// after signIn() has returned.
void GoogleOAuth::complete(Completion completion, GoogleSignInResult result) {
    QMetaObject::invokeMethod(
        this,
        [completion = std::move(completion), result = std::move(result)] {
            if (completion) {
                completion(result);
            }
        },
        Qt::QueuedConnection);
}
