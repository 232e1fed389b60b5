// Google sign-in against what a hostile page, a local program or a runaway
// server can do: a redirect with another state, idle connections to the
// listener, a token endpoint in clear or behind a proxy, an oversized token
// answer, and a sign-in started before the deployment data names a client.
#include "accounts/accounts.h"
#include "accounts/google_oauth_fixture.h"
#include "accounts/google_token_exchange.h"
#include "support/recording_proxy.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <QFile>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// Sets (or, with nothing, removes) one environment variable while it lives.
class ScopedVariable {
public:
    ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

using GoogleSignInGuardTest = GoogleOAuthTest;
using Items = std::vector<std::pair<QString, std::string>>;

TEST_F(GoogleSignInGuardTest, AWrongStateIsRefusedAndTheRightRedirectStillSignsIn) {
    startTokenServer();
    start(options());
    ASSERT_EQ(opened_.size(), 1u);
    const std::string code = issueCode();
    codes_.push_back(code);

    // A page or program that does not know this sign-in's state.
    for (const Items& items : {Items{{"state", state() + "x"}, {"code", code}},
                               Items{{"code", code}}, Items{{"state", ""}, {"error", "denied"}}}) {
        const BrowserPage page = visit(QStringLiteral("/"), items);
        EXPECT_EQ(page.status, 400);
        EXPECT_FALSE(page.text.contains(kSignedInText));
    }
    QUrl stranger = redirectURI_;
    stranger.setQuery(QStringLiteral("state=guess&code=x"));
    EXPECT_FALSE(oauth_->handleOpenedURL(stranger));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(completions_, 0);
    EXPECT_TRUE(oauth_->isRunning());
    EXPECT_TRUE(tokenServer_->exchanges().empty());

    const BrowserPage page = redirect(state(), code);
    ASSERT_TRUE(waitForCompletion());
    ASSERT_TRUE(result_->ok()) << result_->error().description;
    EXPECT_TRUE(page.text.contains(kSignedInText));
    EXPECT_EQ(tokenServer_->exchanges().size(), 1u);
}

TEST_F(GoogleSignInGuardTest, TheListenerServesAFewConnectionsAndDropsSilentOnes) {
    startTokenServer();
    GoogleOAuth::Options limited = options();
    limited.maxListenerConnections = 4;
    limited.listenerReadTimeout = std::chrono::seconds(2);
    start(std::move(limited));
    ASSERT_EQ(opened_.size(), 1u);
    const auto port = static_cast<quint16>(redirectURI_.port());

    // Four connections that never send a request, then a fifth.
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 5; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress::LocalHost, port);
        ASSERT_TRUE(idle.back()->waitForConnected(kWaitMs));
        QCoreApplication::processEvents();
    }
    auto closed = [](QTcpSocket& socket) {
        return socket.state() == QAbstractSocket::UnconnectedState;
    };
    // The fifth is closed at once, before any of the four times out.
    ASSERT_TRUE(
        runEventsUntil([&] { return closed(*idle[4]); }, std::chrono::milliseconds(kWaitMs)));
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(closed(*idle[i])) << i;
    }
    // The four are dropped after the read time-out; the sign-in goes on.
    ASSERT_TRUE(runEventsUntil(
        [&] { return std::all_of(idle.begin(), idle.end(), [&](auto& s) { return closed(*s); }); },
        std::chrono::milliseconds(kWaitMs)));
    EXPECT_TRUE(oauth_->isRunning());

    const std::string code = issueCode();
    codes_.push_back(code);
    const BrowserPage page = redirect(state(), code);
    ASSERT_TRUE(waitForCompletion());
    ASSERT_TRUE(result_->ok()) << result_->error().description;
    EXPECT_TRUE(page.text.contains(kSignedInText));
}

TEST_F(GoogleSignInGuardTest, TheCodeGoesPastEveryProxyToATokenEndpointOnThisMachine) {
    RecordingProxy proxy;
    const ProxyEnvironment environment(proxy.url());
    startTokenServer();
    start(options());
    ASSERT_EQ(opened_.size(), 1u);
    const std::string code = issueCode();
    codes_.push_back(code);
    redirect(state(), code);
    ASSERT_TRUE(waitForCompletion());
    ASSERT_TRUE(result_->ok()) << result_->error().description;
    EXPECT_EQ(tokenServer_->exchanges().size(), 1u);
    EXPECT_EQ(proxy.connections(), 0);
    EXPECT_EQ(proxy.received().find(code), std::string::npos);
}

TEST_F(GoogleSignInGuardTest, ATokenEndpointInClearElsewhereIsRefusedAtOnce) {
    RecordingProxy proxy;
    const ProxyEnvironment environment(proxy.url());
    for (const char* endpoint :
         {"http://192.0.2.1/token", "http://quillo-test-host.invalid:8080/token",
          "http://127.0.0.1@quillo-test-host.invalid/token"}) {
        SCOPED_TRACE(endpoint);
        GoogleOAuth::Options o = options();
        o.tokenEndpoint = QUrl(QString::fromLatin1(endpoint));
        completions_ = 0;
        start(std::move(o));
        ASSERT_TRUE(waitForCompletion());
        expectFailure(kGoogleSignInErrorDomain, google_sign_in_error::insecureEndpoint);
        EXPECT_TRUE(opened_.empty()) << "no browser is opened";
    }
    // The same variable, as the application reads it.
    ScopedVariable url("QUILLOAI_GOOGLE_TOKEN_URL", "http://192.0.2.1:80/token");
    DeploymentConfig config;
    config.set(DeploymentConfig::googleClientID, kClientID);
    GoogleOAuth::Options fromEnvironment = Accounts::googleOptions(config);
    EXPECT_EQ(fromEnvironment.tokenEndpoint, QUrl("http://192.0.2.1:80/token"));
    fromEnvironment.reload = nullptr;
    fromEnvironment.openBrowser = options().openBrowser;
    completions_ = 0;
    start(std::move(fromEnvironment));
    ASSERT_TRUE(waitForCompletion());
    expectFailure(kGoogleSignInErrorDomain, google_sign_in_error::insecureEndpoint);
    EXPECT_TRUE(opened_.empty());
    EXPECT_EQ(proxy.connections(), 0);

    // https elsewhere is Google's own way: the sign-in starts.
    GoogleOAuth::Options secure = options();
    secure.tokenEndpoint = QUrl(QStringLiteral("https://192.0.2.1/token"));
    completions_ = 0;
    start(std::move(secure));
    EXPECT_EQ(opened_.size(), 1u);
    oauth_->cancel();
    ASSERT_TRUE(waitForCompletion());
}

TEST_F(GoogleSignInGuardTest, AnOversizedTokenAnswerIsCutOff) {
    ChatServer runaway;
    // 1.25 MiB, then nothing more while the connection stays open: only a
    // client that stops reading at its bound finishes.
    ScriptedResponse huge;
    huge.chunked = true;
    huge.stall = true;
    for (int i = 0; i < 20; ++i) {
        huge.chunks.push_back({std::string(64 * 1024, 'x')});
    }
    runaway.enqueue(huge);
    runaway.enqueue(ScriptedResponse::body(200, std::string(2 << 20, ' ')));

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "streamed without end" : "announced by its length");
        GoogleOAuth::Options o = options();
        o.tokenEndpoint = QUrl(QString::fromStdString(runaway.baseURL() + "/token"));
        completions_ = 0;
        opened_.clear();
        start(std::move(o));
        ASSERT_EQ(opened_.size(), 1u);
        const BrowserPage page = redirect(state(), "4/0Acode");
        ASSERT_TRUE(waitForCompletion());
        expectFailure(kGoogleSignInErrorDomain, google_sign_in_error::replyTooLarge);
        EXPECT_TRUE(page.text.contains(kFailedText));
    }
    EXPECT_EQ(runaway.requestCount(), 2u);
}

TEST_F(GoogleSignInGuardTest, SignInReadsTheDeploymentDataAgainAndNeedsAClientID) {
    TempDir config;
    ScopedVariable home("XDG_CONFIG_HOME", config.path().string());
    startTokenServer();
    GoogleOAuth::Options o = Accounts::googleOptions(DeploymentConfig::load());
    o.openBrowser = options().openBrowser;
    o.tokenEndpoint = options().tokenEndpoint;
    ASSERT_TRUE(o.clientID.isEmpty());

    // No client id: the sign-in fails at once and no browser opens.
    start(o);
    ASSERT_TRUE(waitForCompletion());
    expectFailure(kGoogleSignInErrorDomain, google_sign_in_error::notConfigured);
    EXPECT_THAT(result_->error().description, HasSubstr("нет clientID"));
    EXPECT_TRUE(opened_.empty());

    // The client id written after launch is read when the next sign-in starts.
    std::filesystem::create_directories(config / "quilloai");
    std::ofstream(config / "quilloai" / "config.json")
        << R"({"googleClientID": "added-later.apps.googleusercontent.com"})";
    completions_ = 0;
    oauth_->signIn([this](const GoogleSignInResult& result) {
        ++completions_;
        result_ = result;
    });
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(QUrlQuery(opened_.front()).queryItemValue("client_id"),
              "added-later.apps.googleusercontent.com");
    oauth_->cancel();
    ASSERT_TRUE(waitForCompletion());
}

}  // namespace
