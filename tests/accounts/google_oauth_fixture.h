/*
 * GoogleOAuthTest wires a GoogleOAuth to a loopback GoogleTokenServer and records the consent URL
 * instead of opening a browser. start() runs signIn and reads that URL into consent_ and
 * redirectURI_, which param(), state(), challenge() and issueCode() then depend on. visit() and
 * redirect() play the tab against the listener; the completion counts its calls, notes its thread
 * and keeps the result for expectFailure(). The order is startTokenServer(), then options(), then
 * start(), since options() sets the token endpoint only when a server exists. TearDown flushes
 * posted events, allows at most one completion and scans every log line for the sign-in's secrets.
 */
#pragma once

// The test plays the browser: it receives the consent URL and brings the
// redirect back to the listener; GoogleTokenServer plays Google's token endpoint.
#include "accounts/google_oauth.h"

#include "accounts/google_token_server.h"
#include "core/log.h"
#include "support/chat_server.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QThread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

using ::testing::HasSubstr;

// The client ID both GoogleOAuth and GoogleTokenServer are built with, so exchanges must carry it.
constexpr const char* kClientID = "1234567890-quillo.apps.googleusercontent.com";
// Upper bound in milliseconds for every event-loop wait in these tests.
constexpr int kWaitMs = 10'000;
// The page texts the listener shows the tab on success and on failure.
inline const QString kSignedInText = QStringLiteral("Вход выполнен, можно закрыть вкладку");
inline const QString kFailedText = QStringLiteral("Не удалось войти");

// What the browser tab got from the listener.
struct BrowserPage {
    int status = 0;
    QString contentType;
    QString text;
};

class GoogleOAuthTest : public ::testing::Test {
protected:
    void SetUp() override { browser_.setProxy(QNetworkProxy::NoProxy); }

    void TearDown() override {
        // Anything still queued runs now: a second completion would show here.
        QCoreApplication::sendPostedEvents();
        EXPECT_LE(completions_, 1);
        expectNoSecretInLog();
    }

    void startTokenServer(const std::string& clientSecret = "") {
        tokenServer_ = std::make_unique<GoogleTokenServer>(kClientID, clientSecret);
    }

    GoogleOAuth::Options options(const QString& clientSecret = {}) {
        GoogleOAuth::Options options;
        options.clientID = QString::fromLatin1(kClientID);
        options.clientSecret = clientSecret;
        // Kept so expectNoSecretInLog can look for the configured secret.
        configuredSecret_ = clientSecret.toStdString();
        if (tokenServer_) {
            options.tokenEndpoint = QUrl(QString::fromStdString(tokenServer_->tokenURL()));
        }
        options.openBrowser = [this](const QUrl& url) {
            opened_.push_back(url);
            return browserOpens_;
        };
        return options;
    }

    // Starts a sign-in; the completion logs a failure the way the application does.
    void start(GoogleOAuth::Options options) {
        // Replaces any earlier GoogleOAuth along with its listener.
        oauth_ = std::make_unique<GoogleOAuth>(std::move(options));
        oauth_->signIn([this](const GoogleSignInResult& result) {
            ++completions_;
            // Compares the completion's thread with the application's thread.
            onMainThread_ = QThread::currentThread() == QCoreApplication::instance()->thread();
            result_ = result;
            // A failure is logged the way the application does, so the log check sees a realistic
            // line.
            if (!result.ok()) {
                log("Ошибка входа Google: " + result.error().description + " (домен=" +
                    result.error().domain + ", код=" + std::to_string(result.error().code) + ")");
            }
        });
        // The consent URL is read only when exactly one was opened; a test that starts a second
        // sign-in reads it itself.
        if (opened_.size() == 1) {
            consent_ = QUrlQuery(opened_.front());
            redirectURI_ = QUrl(param("redirect_uri"));
        }
    }

    QString param(const char* name) const {
        return consent_.queryItemValue(QString::fromLatin1(name), QUrl::FullyDecoded);
    }
    std::string state() const { return param("state").toStdString(); }
    std::string challenge() const { return param("code_challenge").toStdString(); }

    // A code from "Google" for this sign-in's challenge and redirect URI.
    std::string issueCode() {
        // The code is bound to this sign-in's challenge and redirect URI, so the exchange succeeds
        // only with the matching verifier.
        return tokenServer_->issueCode(challenge(), redirectURI_.toString().toStdString());
    }

    // The tab requests `path` with these query items at the listener.
    BrowserPage visit(const QString& path,
                      const std::vector<std::pair<QString, std::string>>& items = {}) {
        // Names go in raw and each value is percent-encoded, joined by '&';
        // {"state","ab"},{"code","4/x"} gives "state=ab&code=4%2Fx", kept as given by StrictMode.
        QString query;
        for (const auto& [name, value] : items) {
            query += (query.isEmpty() ? "" : "&") + name + '=' +
                     QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(value)));
        }
        // Host and port come from the redirect URI, and only the path is replaced.
        QUrl url = redirectURI_;
        url.setPath(path);
        if (!query.isEmpty()) {
            url.setQuery(query, QUrl::StrictMode);
        }
        QNetworkReply* reply = browser_.get(QNetworkRequest(url));
        // The event loop runs until the reply finishes; a page left with status 0 and empty text
        // means no answer came within kWaitMs.
        const bool finished = runEventsUntil([reply] { return reply->isFinished(); },
                                             std::chrono::milliseconds(kWaitMs));
        BrowserPage page;
        if (finished) {
            page.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            page.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString();
            page.text = QString::fromUtf8(reply->readAll());
        }
        // Deferred deletion, since the reply belongs to the manager.
        reply->deleteLater();
        return page;
    }

    // The redirect Google sends the tab to after consent.
    BrowserPage redirect(const std::string& state, const std::string& code) {
        // The scope item copies what Google adds to the redirect; the listener must accept it
        // alongside state and code.
        return visit(QStringLiteral("/"), {{QStringLiteral("state"), state},
                                           {QStringLiteral("code"), code},
                                           {QStringLiteral("scope"), "email profile openid"}});
    }

    bool waitForCompletion() {
        return runEventsUntil([this] { return completions_ > 0; },
                              std::chrono::milliseconds(kWaitMs));
    }

    // True when nothing listens any more on the redirect URI's port.
    bool listenerClosed() {
        // Connected means something still listens and gives false; a refused connection gives
        // true; no settled state within kWaitMs also gives false.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(redirectURI_.port()));
        const bool settled = runEventsUntil(
            [&socket] {
                return socket.state() == QAbstractSocket::ConnectedState ||
                       socket.state() == QAbstractSocket::UnconnectedState;
            },
            std::chrono::milliseconds(kWaitMs));
        return settled && socket.state() == QAbstractSocket::UnconnectedState &&
               socket.error() == QAbstractSocket::ConnectionRefusedError;
    }

    // The ASSERTs here leave only this helper on failure, not the calling test.
    void expectFailure(const std::string& domain, long code) {
        ASSERT_TRUE(result_.has_value());
        ASSERT_FALSE(result_->ok());
        EXPECT_EQ(result_->error().domain, domain);
        EXPECT_EQ(result_->error().code, code);
        EXPECT_FALSE(result_->error().description.empty());
    }

    // No state, challenge, code, verifier, client secret or token in any line.
    void expectNoSecretInLog() {
        std::vector<std::string> secrets;
        // State and challenge are known only once a consent URL was read.
        if (!consent_.isEmpty()) {
            secrets.push_back(state());
            secrets.push_back(challenge());
        }
        secrets.push_back(configuredSecret_);
        if (tokenServer_) {
            for (const TokenExchange& exchange : tokenServer_->exchanges()) {
                // The form fields of every exchange, refused ones included, count as secrets.
                for (const char* field : {"code", "code_verifier", "client_secret"}) {
                    if (exchange.form.count(field) != 0) {
                        secrets.push_back(exchange.form.at(field));
                    }
                }
            }
            for (const std::string& token : tokenServer_->issuedTokens()) {
                secrets.push_back(token);
            }
        }
        secrets.insert(secrets.end(), codes_.begin(), codes_.end());
        for (const std::string& line : logs_.lines()) {
            for (const std::string& secret : secrets) {
                // An empty secret is skipped, because find("") matches every line at position 0.
                if (!secret.empty()) {
                    EXPECT_EQ(line.find(secret), std::string::npos)
                        << "a secret in the log line: " << line;
                }
            }
        }
    }

    LogCapture logs_;
    std::unique_ptr<GoogleTokenServer> tokenServer_;
    std::unique_ptr<GoogleOAuth> oauth_;
    QNetworkAccessManager browser_;
    // Every URL passed to openBrowser, in order.
    std::vector<QUrl> opened_;
    bool browserOpens_ = true;
    QUrlQuery consent_;
    QUrl redirectURI_;
    std::string configuredSecret_;
    std::vector<std::string> codes_;  // codes the test brought, for the log check

    // Counted by the completion; TearDown expects at most one.
    int completions_ = 0;
    bool onMainThread_ = false;
    std::optional<GoogleSignInResult> result_;
};
