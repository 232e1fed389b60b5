// The account operations from the button to the signed-in state: Google's
// flow against a loopback token endpoint (the test plays the browser), the
// Firebase user from the real emulator, the log lines and what the settings
// window is told.
#include "accounts/accounts.h"
#include "accounts/firebase_emulator.h"
#include "accounts/google_token_server.h"
#include "accounts/nonce.h"
#include "core/deployment_config.h"
#include "core/keyring.h"
#include "support/log_capture.h"
#include "support/test_keyring.h"
#include "support/test_session.h"
#include "support/wait_until.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

constexpr const char* kClientID = "client-id.apps.example";
// Upper bound in milliseconds for every event-loop wait in these tests, 30 s.
constexpr int kWaitMs = 30000;

// Each test gets a FirebaseAuth against the emulator, a Google flow whose token endpoint is the
// loopback GoogleTokenServer and whose browser is a recorder, and an Apple request stub whose
// completion the test calls by hand.
class AccountsTest : public FirebaseEmulatorTest {
protected:
    void SetUp() override {
        FirebaseEmulatorTest::SetUp();
        // The base fixture may have failed or skipped (no emulator), and then there is nothing to
        // build.
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        // The loopback redirect must go direct, not through any proxy the environment configures.
        browser_.setProxy(QNetworkProxy::NoProxy);
        firebase_ = std::make_unique<FirebaseAuth>(transport_, emulatorOptions());

        GoogleOAuth::Options google;
        google.clientID = QString::fromLatin1(kClientID);
        google.tokenEndpoint = QUrl(QString::fromStdString(tokens_.tokenURL()));
        google.keyringService = testKeyringService();
        // No browser opens: the authorization URL is recorded for consent() to act on, and true
        // reports the opening as done.
        google.openBrowser = [this](const QUrl& url) {
            opened_.push_back(url);
            return true;
        };
        // The Apple request is captured rather than sent: the hashed nonce is kept for checks and
        // the completion is held in apple_, so a test decides what Apple answers and when.
        accounts_ = std::make_unique<Accounts>(*firebase_, google,
                                               [this](const std::string& hashed, auto done) {
                                                   hashedNonces_.push_back(hashed);
                                                   apple_ = std::move(done);
                                               });
        // Keeps only the latest state the settings window would be shown.
        QObject::connect(accounts_.get(), &Accounts::accountShown,
                         [this](bool signedIn, const QString& email) {
                             shown_ = {signedIn, email.toStdString()};
                         });
    }

    void TearDown() override {
        // Accounts was built on *firebase_, so it is destroyed before that client.
        accounts_.reset();
        firebase_.reset();
        // Both keyring items are removed so the next test starts with nothing stored.
        Keyring(testKeyringService()).remove(FirebaseAuth::keyringAccount);
        Keyring(testKeyringService()).remove("auth");
        // No token, code or nonce reached a log line.
        std::vector<std::string> secrets = tokens_.issuedTokens();
        for (const TokenExchange& exchange : tokens_.exchanges()) {
            for (const char* field : {"code", "code_verifier"}) {
                if (const auto found = exchange.form.find(field); found != exchange.form.end()) {
                    secrets.push_back(found->second);
                }
            }
        }
        for (const std::string& nonce : hashedNonces_) {
            secrets.push_back(nonce);
        }
        if (accountsNonce_) {
            secrets.push_back(*accountsNonce_);
        }
        for (const std::string& line : logs_.lines()) {
            for (const std::string& secret : secrets) {
                EXPECT_EQ(line.find(secret), std::string::npos) << "a secret in: " << line;
            }
        }
    }

    // Runs the event loop until at least count lines start with prefix (rfind at 0 tests the
    // start), giving false after 30 s. With count 2, a second "вышел" line is needed, so an
    // earlier one alone does not satisfy it.
    bool waitForLog(const std::string& prefix, std::size_t count = 1) {
        return runEventsUntil(
            [&] {
                std::size_t seen = 0;
                for (const std::string& line : logs_.lines()) {
                    seen += line.rfind(prefix, 0) == 0 ? 1 : 0;
                }
                return seen >= count;
            },
            std::chrono::milliseconds(kWaitMs));
    }

    // The user consents in the browser: Google sends the tab back to the listener.
    void consent() {
        ASSERT_TRUE(runEventsUntil([this] { return !opened_.empty(); },
                                   std::chrono::milliseconds(kWaitMs)));
        // The latest URL is used, since a test may start more than one authorization.
        const QUrlQuery query(opened_.back());
        // Decoded fully so the value becomes a usable URL, not its percent-encoded form.
        const QUrl redirect(query.queryItemValue("redirect_uri", QUrl::FullyDecoded));
        // The code is bound to the request's PKCE challenge and redirect, so the later exchange
        // only succeeds when the client sends the matching verifier and redirect.
        const std::string code =
            tokens_.issueCode(query.queryItemValue("code_challenge").toStdString(),
                              redirect.toString().toStdString());
        QUrl back = redirect;
        QUrlQuery items;
        // The state is sent back unchanged, as the provider would, together with the issued code.
        items.addQueryItem("state", query.queryItemValue("state"));
        items.addQueryItem("code", QString::fromStdString(code));
        back.setQuery(items);
        // The recorded browser loads the redirect, which reaches the sign-in flow's loopback
        // listener.
        QNetworkReply* reply = browser_.get(QNetworkRequest(back));
        EXPECT_TRUE(runEventsUntil([reply] { return reply->isFinished(); },
                                   std::chrono::milliseconds(kWaitMs)));
        // The reply belongs to browser_; it is freed by the event loop, not deleted here.
        reply->deleteLater();
    }

    // The sign-in lines read here hold the user's uid and e-mail.
    PrivateLogValuesShown shownValues_;
    LogCapture logs_;
    HttpTransport transport_;
    GoogleTokenServer tokens_{kClientID, ""};
    std::unique_ptr<FirebaseAuth> firebase_;
    std::unique_ptr<Accounts> accounts_;
    QNetworkAccessManager browser_;
    std::vector<QUrl> opened_;
    std::vector<std::string> hashedNonces_;
    // Completion of the most recent Apple request; calling it plays Apple's answer.
    std::function<void(AppleOutcome)> apple_;
    // The raw nonce of the Apple test, kept only so TearDown can check it is never logged.
    std::optional<std::string> accountsNonce_;
    // Starts at "-" so that the first accountShown, which carries an empty e-mail, is
    // distinguishable from no signal at all.
    std::pair<bool, std::string> shown_{false, "-"};
};

TEST_F(AccountsTest, GoogleSignInFromTheButtonToTheListenerThenSignOut) {
    struct Case {
        const char* name;
        std::optional<std::string> email;
        std::string logged;
        std::string shown;
    };
    // Both cases run on one fixture: each clears the logs and the recorded URLs, and restarts the
    // listener so that a fresh "вышел" line appears for that case.
    for (const Case& c :
         {Case{"with e-mail", "user@example.com", "user@example.com", "user@example.com"},
          Case{"without e-mail", std::nullopt, "нет", "Email не указан"}}) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        opened_.clear();
        accounts_->configureGoogleSignInKeychain();
        EXPECT_THAT(logs_.lines(),
                    Contains("GoogleOAuth: keychain переключён на Data Protection Keychain"));
        accounts_->stopAuthStateListener();
        // The token server will include an ID token, with the case's e-mail claim or none.
        tokens_.setIDToken(true, c.email);
        accounts_->startAuthStateListener();
        ASSERT_TRUE(waitForLog("Авторизация: пользователь вышел"));
        // The restarted listener reports the signed-out state at once, with an empty e-mail.
        EXPECT_EQ(shown_, std::make_pair(false, std::string()));

        accounts_->signInWithGoogle();
        consent();
        ASSERT_TRUE(waitForLog("Авторизация: пользователь вошёл uid="));
        ASSERT_TRUE(accounts_->currentUser().has_value());
        EXPECT_THAT(logs_.lines(), Contains("Вход Google: начинаю авторизацию"));
        // Without an e-mail, the log writes "нет" while the window is told "Email не указан".
        EXPECT_THAT(logs_.lines(), Contains("Вход Google: получены токены, email=" + c.logged));
        EXPECT_THAT(logs_.lines(), Contains("Авторизация: пользователь вошёл uid=" +
                                            accounts_->currentUser()->uid + ", email=" + c.logged));
        // The window's state can be told after the log line, so it is waited for.
        EXPECT_TRUE(
            runEventsUntil([&] { return shown_.first; }, std::chrono::milliseconds(kWaitMs)));
        EXPECT_EQ(shown_.second, c.shown);
        // Google's own sign-in is kept in the keyring item "auth".
        accounts_->google().signInStore()->flush();
        const std::optional<std::string> kept = Keyring(testKeyringService()).lookup("auth").value;
        ASSERT_TRUE(kept.has_value());
        const nlohmann::json stored = nlohmann::json::parse(*kept, nullptr, false);
        EXPECT_TRUE(stored.contains("idToken") && stored.contains("accessToken")) << *kept;
        // The stored Google sign-in holds an e-mail only when the ID token carried one.
        EXPECT_EQ(stored.contains("email"), c.email.has_value());

        accounts_->signOut();
        // Count 2: the start-up "вышел" line plus the one from this sign-out.
        ASSERT_TRUE(waitForLog("Авторизация: пользователь вышел", 2));
        EXPECT_FALSE(accounts_->currentUser().has_value());
        EXPECT_TRUE(
            runEventsUntil([&] { return !shown_.first; }, std::chrono::milliseconds(kWaitMs)));
        EXPECT_FALSE(Keyring(testKeyringService()).lookup(FirebaseAuth::keyringAccount).value)
            << "signed out: nothing kept";
        EXPECT_TRUE(Keyring(testKeyringService()).lookup("auth").value)
            << "signing out of the account keeps Google's own sign-in";
    }
}

TEST_F(AccountsTest, GoogleFailuresAreLoggedAndChangeNothing) {
    accounts_->startAuthStateListener();
    ASSERT_TRUE(waitForLog("Авторизация: пользователь вышел"));
    // With no ID token from Google, the flow fails before Firebase is asked.
    tokens_.setIDToken(false, "user@example.com");
    accounts_->signInWithGoogle();
    consent();
    ASSERT_TRUE(waitForLog("Ошибка входа Google: отсутствует идентификационный токен"));
    EXPECT_FALSE(accounts_->currentUser().has_value());

    // Google's tokens, but Firebase refuses them: its error with its reason.
    tokens_.setIDToken(true, "user@example.com");
    // The ID token is back but lacks a subject, so the emulator refuses it.
    tokens_.setIDTokenWithoutSubject(true);
    // Cleared so consent() waits for the new authorization URL instead of reusing the old one.
    opened_.clear();
    accounts_->signInWithGoogle();
    consent();
    ASSERT_TRUE(waitForLog("Ошибка входа Firebase: "));
    // The last matching line is taken, should several exist.
    std::string line;
    for (const std::string& logged : logs_.lines()) {
        if (logged.rfind("Ошибка входа Firebase: ", 0) == 0) {
            line = logged;
        }
    }
    EXPECT_THAT(line, HasSubstr("(домен=FIRAuthErrorDomain, код="));
    EXPECT_THAT(line, HasSubstr(", причина="));
    // The placeholder "нет" stands for no reason, so the emulator's reason must be present.
    EXPECT_THAT(line, Not(HasSubstr("причина=нет")));
    EXPECT_FALSE(accounts_->currentUser().has_value());
}

TEST_F(AccountsTest, AppleSignInSendsTheHashedNonceAndSignsInWithTheRawOne) {
    accounts_->startAuthStateListener();
    ASSERT_TRUE(waitForLog("Авторизация: пользователь вышел"));

    EXPECT_TRUE(accounts_->appleSignInAvailable());
    accounts_->signInWithApple();
    const std::string first = accounts_->currentNonce().value_or("");
    // The second request must replace the first nonce and make a new hashed request.
    accounts_->signInWithApple();  // a second request replaces the one nonce slot
    ASSERT_TRUE(accounts_->currentNonce());
    accountsNonce_ = accounts_->currentNonce();
    // The raw nonce is 32 characters, and the hash sent to Apple is the SHA-256 of exactly that
    // raw nonce.
    EXPECT_EQ(accountsNonce_->size(), 32u);
    EXPECT_NE(*accountsNonce_, first);
    ASSERT_EQ(hashedNonces_.size(), 2u);
    EXPECT_EQ(hashedNonces_.back(), sha256(*accountsNonce_));

    struct Case {
        const char* name;
        AppleOutcome outcome;
        std::string logged;
    };
    // Claims with a subject and an e-mail, so the emulator accepts it and the user gets that
    // address.
    const std::string token = fakeIdToken(
        R"({"sub":"apple-user","iss":"https://appleid.apple.com","email":"a@example.com"})");
    // The outcomes are played in order on the pending request: a cancellation, which is logged
    // with its domain and code, then a missing token and bytes that are not UTF-8, both logged as
    // no token, and finally a token that signs in.
    const Case cases[] = {
        {"cancelled",
         ErrorValue{"com.apple.AuthenticationServices.AuthorizationError", 1001,
                    "The operation couldn’t be completed."},
         "Ошибка входа Apple: The operation couldn’t be completed. "
         "(домен=com.apple.AuthenticationServices.AuthorizationError, код=1001)"},
        {"no identity token", AppleAuthorization{std::nullopt, std::nullopt},
         "Ошибка входа Apple: не удалось получить идентификационный токен"},
        {"not UTF-8", AppleAuthorization{std::string("\xff\xfe", 2), std::nullopt},
         "Ошибка входа Apple: не удалось получить идентификационный токен"},
        {"signed in", AppleAuthorization{token, "Анна"},
         "Вход Apple: получен идентификационный токен"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(apple_);
        apple_(c.outcome);
        ASSERT_TRUE(waitForLog(c.logged));
    }
    // Only the last case reaches Firebase; the user's e-mail comes from the Apple token's claims.
    ASSERT_TRUE(waitForLog("Авторизация: пользователь вошёл uid="));
    EXPECT_THAT(logs_.lines(), Contains(HasSubstr("email=a@example.com")));

    // A token Firebase refuses (no subject): Apple's flow says so in its own words, once.
    accounts_->signInWithApple();
    ASSERT_TRUE(apple_);
    // A token with no subject, which the emulator refuses.
    apple_(AppleAuthorization{fakeIdToken(R"({"iss":"https://appleid.apple.com"})"), std::nullopt});
    ASSERT_TRUE(waitForLog("Ошибка входа Apple в Firebase: "));
    EXPECT_THAT(logs_.lines(), Contains(AllOf(StartsWith("Ошибка входа Apple в Firebase: "),
                                              HasSubstr("(домен=FIRAuthErrorDomain, код="))));
    // The refusal is logged with Apple's prefix only, never also with the generic Firebase one.
    EXPECT_THAT(logs_.lines(), Not(Contains(StartsWith("Ошибка входа Firebase: "))));
}

// With no fixture, an empty deployment config and an environment lookup that finds nothing, and no
// Apple request function given to Accounts, Apple sign-in is unavailable and says so.
TEST(AccountsWithoutAppleController, SaysSoInTheLog) {
    LogCapture logs;
    HttpTransport transport;
    DeploymentConfig config;
    FirebaseAuth::Options options =
        FirebaseAuth::Options::fromDeployment(config, [](const char*) { return std::string(); });
    options.keyringService = testKeyringService();
    FirebaseAuth firebase(transport, options);
    Accounts accounts(firebase, GoogleOAuth::Options{});
    accounts.configureFirebase();
    EXPECT_FALSE(accounts.appleSignInAvailable());
    accounts.signInWithApple();
    // The Apple error is logged asynchronously, so the loop runs until it appears.
    ASSERT_TRUE(runEventsUntil(
        [&] {
            const std::vector<std::string> lines = logs.lines();
            return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
                return line.rfind("Ошибка входа Apple: ", 0) == 0;
            });
        },
        std::chrono::milliseconds(kWaitMs)));
    // Configuring Firebase with no client ID in the deployment config logs that absence.
    EXPECT_THAT(logs.lines(), Contains("Firebase: отсутствует clientID"));
    EXPECT_THAT(logs.lines(), Contains("Ошибка входа Apple: Вход через Apple на Linux недоступен "
                                       "(домен=AppleSignIn, код=1)"));
}

}  // namespace
