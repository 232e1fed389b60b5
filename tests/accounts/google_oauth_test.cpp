// The whole installed-application flow against real loopback servers: the
// test plays the browser (it receives the consent URL and brings the
// redirect back to the listener) and GoogleTokenServer plays Google's token
// endpoint.
#include "accounts/google_oauth_fixture.h"
#include "support/wait_until.h"

namespace {

// --- Signing in ---------------------------------------------------------------

struct SuccessCase {
    // An empty clientSecret means the exchange must carry no client_secret field; withIDToken and
    // email set what the token server answers.
    const char* name;
    const char* clientSecret;
    bool withIDToken;
    std::optional<std::string> email;
};

// gtest prints the case name instead of the struct's bytes.
void PrintTo(const SuccessCase& c, std::ostream* out) {
    *out << c.name;
}

class GoogleSignInSuccessTest : public GoogleOAuthTest,
                                public ::testing::WithParamInterface<SuccessCase> {};

// The full flow: consent URL, redirect to the listener, one exchange, the success page, then a
// completion on the main thread and a closed listener.
TEST_P(GoogleSignInSuccessTest, TheConsentRedirectEndsWithTheTokens) {
    const SuccessCase& c = GetParam();
    startTokenServer(c.clientSecret);
    tokenServer_->setIDToken(c.withIDToken, c.email);
    start(options(QString::fromUtf8(c.clientSecret)));

    // The consent URL.
    ASSERT_EQ(opened_.size(), 1u);
    const QUrl consentURL = opened_.front();
    // The query is removed first, so only scheme, host and path are compared.
    EXPECT_EQ(consentURL.adjusted(QUrl::RemoveQuery),
              QUrl("https://accounts.google.com/o/oauth2/v2/auth"));
    EXPECT_EQ(param("client_id"), QString::fromLatin1(kClientID));
    EXPECT_EQ(param("response_type"), "code");
    EXPECT_EQ(param("scope"), "openid email profile");
    EXPECT_EQ(param("code_challenge_method"), "S256");
    // An unpadded base64url SHA-256 digest is 43 characters: 32 bytes are 256 bits, and 43 × 6 =
    // 258 is the first multiple of six bits to cover them.
    EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9_-]{43}$").match(param("code_challenge")).hasMatch())
        << param("code_challenge").toStdString();
    EXPECT_GE(param("state").size(), 16);
    // The redirect URI is the loopback IP literal with a port and no path.
    EXPECT_TRUE(QRegularExpression("^http://127\\.0\\.0\\.1:[0-9]+$")
                    .match(param("redirect_uri"))
                    .hasMatch())
        << param("redirect_uri").toStdString();
    EXPECT_GT(redirectURI_.port(), 0);
    EXPECT_TRUE(oauth_->isRunning());

    // The code goes into codes_ so the log check looks for it too.
    const std::string code = issueCode();
    codes_.push_back(code);
    const BrowserPage page = redirect(state(), code);
    ASSERT_TRUE(waitForCompletion());

    // The tab's page.
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
    EXPECT_TRUE(page.text.contains(kSignedInText)) << page.text.toStdString();

    // What the token endpoint received; it accepted the verifier only if its
    // SHA-256 matches the challenge of the consent URL.
    const std::vector<TokenExchange> exchanges = tokenServer_->exchanges();
    ASSERT_EQ(exchanges.size(), 1u);
    const TokenExchange& exchange = exchanges.front();
    EXPECT_EQ(exchange.status, 200) << exchange.answer;
    EXPECT_EQ(exchange.form.at("grant_type"), "authorization_code");
    EXPECT_EQ(exchange.form.at("code"), code);
    EXPECT_EQ(exchange.form.at("client_id"), kClientID);
    EXPECT_EQ(exchange.form.at("redirect_uri"), param("redirect_uri").toStdString());
    // A verifier of 43 to 128 unreserved characters.
    EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9._~-]{43,128}$")
                    .match(QString::fromStdString(exchange.form.at("code_verifier")))
                    .hasMatch());
    // The field is sent only when a secret is configured.
    EXPECT_EQ(exchange.form.count("client_secret"), std::string(c.clientSecret).empty() ? 0u : 1u);

    // The outcome, on the main thread.
    ASSERT_EQ(completions_, 1);
    EXPECT_TRUE(onMainThread_);
    ASSERT_TRUE(result_->ok()) << result_->error().description;
    const std::vector<std::string> issued = tokenServer_->issuedTokens();
    // The access token is issued first and the ID token second, which the two checks below depend
    // on.
    ASSERT_EQ(issued.size(), c.withIDToken ? 2u : 1u);
    EXPECT_EQ(result_->tokens().accessToken, issued[0]);
    EXPECT_EQ(result_->tokens().idToken,
              c.withIDToken ? std::optional<std::string>(issued[1]) : std::nullopt);
    EXPECT_EQ(result_->tokens().email, c.email);
    EXPECT_FALSE(oauth_->isRunning());
    EXPECT_TRUE(listenerClosed());
}

// Each case's name becomes the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, GoogleSignInSuccessTest,
    ::testing::Values(
        SuccessCase{"PublicClientWithEmail", "", true, "ivan.petrov+quillo@gmail.com"},
        // A secret with form delimiters in it must reach the endpoint unchanged.
        SuccessCase{"ClientSecretSent", "GOCSPX-s3cr+t&=/x", true, "ivan@example.com"},
        SuccessCase{"IDTokenWithoutEmail", "", true, std::nullopt},
        SuccessCase{"NoIDToken", "", false, std::nullopt}),
    [](const ::testing::TestParamInfo<SuccessCase>& info) { return info.param.name; });

// --- Redirects that are refused -----------------------------------------------

struct RefusedRedirect {
    const char* name;
    // The query items of the redirect, from this sign-in's state and a valid code.
    std::function<std::vector<std::pair<QString, std::string>>(const std::string& state,
                                                               const std::string& code)>
        items;
    // The code the failure must carry, and a substring its description must hold.
    long code;
    const char* described;
};

void PrintTo(const RefusedRedirect& c, std::ostream* out) {
    *out << c.name;
}

class GoogleRefusedRedirectTest : public GoogleOAuthTest,
                                  public ::testing::WithParamInterface<RefusedRedirect> {};

// A refused redirect still gets a 200 page, the failure text, and ends the sign-in before any
// token exchange.
TEST_P(GoogleRefusedRedirectTest, EndsTheSignInWithoutAnExchange) {
    const RefusedRedirect& c = GetParam();
    startTokenServer();
    start(options());
    ASSERT_EQ(opened_.size(), 1u);
    const std::string code = issueCode();
    codes_.push_back(code);

    const BrowserPage page = visit(QStringLiteral("/"), c.items(state(), code));
    ASSERT_TRUE(waitForCompletion());

    expectFailure(kGoogleSignInErrorDomain, c.code);
    EXPECT_THAT(result_->error().description, HasSubstr(c.described));
    EXPECT_TRUE(tokenServer_->exchanges().empty());
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.text.contains(kFailedText)) << page.text.toStdString();
    EXPECT_FALSE(page.text.contains(kSignedInText));
    EXPECT_TRUE(listenerClosed());
}

using Items = std::vector<std::pair<QString, std::string>>;

INSTANTIATE_TEST_SUITE_P(
    Cases, GoogleRefusedRedirectTest,
    ::testing::Values(
        RefusedRedirect{"AccessDenied",
                        [](const std::string& state, const std::string&) {
                            // An error redirect carries no code at all.
                            return Items{{"error", "access_denied"}, {"state", state}};
                        },
                        google_sign_in_error::authorizationDenied, "access_denied"},
        RefusedRedirect{"ErrorWithDescription",
                        [](const std::string& state, const std::string&) {
                            // The error description is appended in parentheses, giving
                            // "invalid_request (Missing scope)".
                            return Items{{"error", "invalid_request"},
                                         {"error_description", "Missing scope"},
                                         {"state", state}};
                        },
                        google_sign_in_error::authorizationDenied,
                        "invalid_request (Missing scope)"},
        RefusedRedirect{"EmptyCode",
                        [](const std::string& state, const std::string&) {
                            // An empty code is treated as no code.
                            return Items{{"state", state}, {"code", ""}};
                        },
                        google_sign_in_error::authorizationDenied, "нет кода авторизации"}),
    [](const ::testing::TestParamInfo<RefusedRedirect>& info) { return info.param.name; });

// --- The token endpoint refuses -----------------------------------------------

class GoogleTokenRefusalTest;

// The code function takes the fixture, so it can issue a code after start() has produced this
// sign-in's challenge and redirect URI; the server and configured secrets may differ.
struct TokenRefusal {
    const char* name;
    const char* serverSecret;
    const char* configuredSecret;
    // The code the tab brings.
    std::function<std::string(GoogleTokenRefusalTest&)> code;
    int status;
    const char* described;
};

void PrintTo(const TokenRefusal& c, std::ostream* out) {
    *out << c.name;
}

// Public wrappers, because the case lambdas below run outside the fixture and cannot reach its
// protected members.
class GoogleTokenRefusalTest : public GoogleOAuthTest,
                               public ::testing::WithParamInterface<TokenRefusal> {
public:
    std::string challengeOfThisSignIn() const { return challenge(); }
    std::string validCode() { return issueCode(); }
    std::string codeFor(const std::string& challenge, const std::string& redirectURI) {
        return tokenServer_->issueCode(challenge, redirectURI);
    }
    std::string redirectURI() const { return redirectURI_.toString().toStdString(); }
};

// The failure uses the HTTP domain with the status as its code, e.g. 400, after exactly one
// exchange.
TEST_P(GoogleTokenRefusalTest, IsReportedWithTheServersText) {
    const TokenRefusal& c = GetParam();
    startTokenServer(c.serverSecret);
    start(options(QString::fromLatin1(c.configuredSecret)));
    ASSERT_EQ(opened_.size(), 1u);
    const std::string code = c.code(*this);
    codes_.push_back(code);

    const BrowserPage page = redirect(state(), code);
    ASSERT_TRUE(waitForCompletion());

    expectFailure(kGoogleSignInHTTPDomain, c.status);
    EXPECT_THAT(result_->error().description, HasSubstr(c.described));
    ASSERT_EQ(tokenServer_->exchanges().size(), 1u);
    EXPECT_EQ(tokenServer_->exchanges().front().status, c.status);
    EXPECT_TRUE(page.text.contains(kFailedText)) << page.text.toStdString();
    EXPECT_TRUE(listenerClosed());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GoogleTokenRefusalTest,
    ::testing::Values(
        TokenRefusal{"CodeNeverIssued", "", "",
                     [](GoogleTokenRefusalTest&) { return std::string("4/0Aforged-code"); }, 400,
                     "invalid_grant (Bad Request)"},
        // The code went with another challenge: this sign-in's verifier does not fit it.
        TokenRefusal{"VerifierDoesNotMatchTheChallenge", "", "",
                     [](GoogleTokenRefusalTest& test) {
                         // This is the challenge in PkceChallengeTest below, so the server expects
                         // that test's verifier, not the one this sign-in sends.
                         return test.codeFor("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM",
                                             test.redirectURI());
                     },
                     400, "invalid_grant (Invalid code verifier.)"},
        TokenRefusal{"RedirectURIOfAnotherSignIn", "", "",
                     [](GoogleTokenRefusalTest& test) {
                         // The code is bound to port 1, not to this sign-in's listener.
                         return test.codeFor(test.challengeOfThisSignIn(), "http://127.0.0.1:1");
                     },
                     400, "redirect_uri_mismatch"},
        TokenRefusal{"WrongClientSecret", "GOCSPX-right", "GOCSPX-wrong",
                     [](GoogleTokenRefusalTest& test) { return test.validCode(); }, 401,
                     "invalid_client (Unauthorized)"}),
    [](const ::testing::TestParamInfo<TokenRefusal>& info) { return info.param.name; });

// Nothing listens on the port, so the exchange fails to connect and the code is the reply's
// ConnectionRefusedError.
TEST_F(GoogleOAuthTest, AnUnreachableTokenEndpointIsANetworkError) {
    startTokenServer();
    GoogleOAuth::Options unreachable = options();
    unreachable.tokenEndpoint =
        QUrl(QStringLiteral("http://127.0.0.1:%1/token").arg(unusedLoopbackPort()));
    start(std::move(unreachable));
    ASSERT_EQ(opened_.size(), 1u);
    const std::string code = issueCode();
    codes_.push_back(code);

    const BrowserPage page = redirect(state(), code);
    ASSERT_TRUE(waitForCompletion());

    expectFailure(kGoogleSignInNetworkDomain, QNetworkReply::ConnectionRefusedError);
    EXPECT_TRUE(page.text.contains(kFailedText));
    EXPECT_TRUE(listenerClosed());
}

// A redirect the desktop opened with the application (handed over as an
// opened URL) ends the sign-in as the listener would; other URLs are not taken.
TEST_F(GoogleOAuthTest, AnOpenedRedirectURLEndsTheSignIn) {
    startTokenServer();
    tokenServer_->setIDToken(true, std::string("opened@example.com"));
    start(options());
    ASSERT_EQ(opened_.size(), 1u);
    const std::string code = issueCode();
    codes_.push_back(code);
    // The code is percent-encoded before it is added, the same way visit() encodes it.
    QUrl redirect = redirectURI_;
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("state"), QString::fromStdString(state()));
    query.addQueryItem(QStringLiteral("code"),
                       QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(code))));
    redirect.setQuery(query);

    QUrl otherPort = redirect;
    // Any port but the listener's: 1, or 2 when the listener is on 1.
    otherPort.setPort(redirectURI_.port() == 1 ? 2 : 1);
    EXPECT_FALSE(oauth_->handleOpenedURL(otherPort));
    EXPECT_FALSE(oauth_->handleOpenedURL(QUrl(QStringLiteral("https://example.com/?code=x"))));
    // URLs that are not taken leave the sign-in running.
    EXPECT_TRUE(oauth_->isRunning());

    EXPECT_TRUE(oauth_->handleOpenedURL(redirect));
    ASSERT_TRUE(waitForCompletion());
    ASSERT_TRUE(result_ && result_->ok());
    EXPECT_EQ(result_->tokens().email, "opened@example.com");
    EXPECT_TRUE(listenerClosed());
    // Once the sign-in ended, even the matching redirect is not taken.
    EXPECT_FALSE(oauth_->handleOpenedURL(redirect)) << "no sign-in runs any more";
}

// --- The listener ---------------------------------------------------------------

TEST_F(GoogleOAuthTest, StrayRequestsDoNotEndTheSignIn) {
    startTokenServer();
    start(options());
    ASSERT_EQ(opened_.size(), 1u);

    // The tab's favicon, a path of its own, "/" without a code or error.
    for (const QString& path :
         {QStringLiteral("/favicon.ico"), QStringLiteral("/other"), QStringLiteral("/")}) {
        // Each stray request gets a 404 and leaves the sign-in running with no completion.
        const BrowserPage page = visit(path);
        EXPECT_EQ(page.status, 404) << path.toStdString();
        EXPECT_EQ(completions_, 0);
        EXPECT_TRUE(oauth_->isRunning());
    }
    // The same query on another path is no redirect either.
    const std::string code = issueCode();
    codes_.push_back(code);
    // The state and code that would succeed on "/" still get a 404 on another path, and nothing is
    // exchanged.
    EXPECT_EQ(visit(QStringLiteral("/callback"), {{"state", state()}, {"code", code}}).status, 404);
    EXPECT_TRUE(tokenServer_->exchanges().empty());
    EXPECT_TRUE(oauth_->isRunning());

    // The real redirect still completes after the strays.
    const BrowserPage page = redirect(state(), code);
    ASSERT_TRUE(waitForCompletion());
    ASSERT_TRUE(result_->ok()) << result_->error().description;
    EXPECT_TRUE(page.text.contains(kSignedInText));
    EXPECT_EQ(tokenServer_->exchanges().size(), 1u);
}

TEST_F(GoogleOAuthTest, TimesOutWhenTheBrowserNeverComesBack) {
    startTokenServer();
    GoogleOAuth::Options quick = options();
    // A 200 ms redirect timeout, well inside the kWaitMs wait below.
    quick.redirectTimeout = std::chrono::milliseconds(200);
    start(std::move(quick));
    ASSERT_EQ(opened_.size(), 1u);

    ASSERT_TRUE(waitForCompletion());
    expectFailure(kGoogleSignInErrorDomain, google_sign_in_error::timedOut);
    EXPECT_FALSE(oauth_->isRunning());
    EXPECT_TRUE(listenerClosed());
    EXPECT_TRUE(tokenServer_->exchanges().empty());
}

TEST_F(GoogleOAuthTest, CancelEndsTheSignIn) {
    startTokenServer();
    start(options());
    ASSERT_EQ(opened_.size(), 1u);
    oauth_->cancel();
    EXPECT_EQ(completions_, 0) << "the completion is queued, never called from cancel()";

    ASSERT_TRUE(waitForCompletion());
    expectFailure(kGoogleSignInErrorDomain, google_sign_in_error::cancelled);
    EXPECT_TRUE(listenerClosed());
}

TEST_F(GoogleOAuthTest, ABrowserThatDoesNotOpenEndsTheSignIn) {
    startTokenServer();
    // openBrowser now reports failure, which must end the sign-in.
    browserOpens_ = false;
    start(options());
    ASSERT_EQ(opened_.size(), 1u);

    ASSERT_TRUE(waitForCompletion());
    expectFailure(kGoogleSignInErrorDomain, google_sign_in_error::browserNotOpened);
    EXPECT_FALSE(oauth_->isRunning());
    EXPECT_TRUE(listenerClosed());
}

TEST_F(GoogleOAuthTest, ASecondSignInWhileOneRunsFailsAndLeavesTheFirstAlone) {
    startTokenServer();
    start(options());
    ASSERT_EQ(opened_.size(), 1u);

    std::optional<GoogleSignInResult> second;
    // The second completion writes to a local, so the fixture's count and result stay the first
    // sign-in's.
    oauth_->signIn([&second](const GoogleSignInResult& result) { second = result; });
    ASSERT_TRUE(runEventsUntil([&second] { return second.has_value(); },
                               std::chrono::milliseconds(kWaitMs)));
    ASSERT_FALSE(second->ok());
    EXPECT_EQ(second->error().code, google_sign_in_error::alreadyRunning);
    // The refused second call opened no consent URL.
    EXPECT_EQ(opened_.size(), 1u);
    EXPECT_TRUE(oauth_->isRunning());

    const std::string code = issueCode();
    codes_.push_back(code);
    // The first sign-in still completes normally.
    redirect(state(), code);
    ASSERT_TRUE(waitForCompletion());
    EXPECT_TRUE(result_->ok());
}

TEST_F(GoogleOAuthTest, EachSignInHasItsOwnStateAndChallenge) {
    startTokenServer();
    start(options());
    ASSERT_EQ(opened_.size(), 1u);
    // Copied before cancel, to compare with the next sign-in's values.
    const QUrlQuery first = consent_;
    oauth_->cancel();
    ASSERT_TRUE(waitForCompletion());

    // Reset so waitForCompletion waits for the new sign-in and TearDown's limit of one still
    // holds.
    completions_ = 0;
    oauth_->signIn([this](const GoogleSignInResult& result) {
        ++completions_;
        result_ = result;
    });
    ASSERT_EQ(opened_.size(), 2u);
    // Read by hand, because signIn is called directly and not through start().
    consent_ = QUrlQuery(opened_.back());
    redirectURI_ = QUrl(param("redirect_uri"));
    EXPECT_NE(consent_.queryItemValue("state"), first.queryItemValue("state"));
    EXPECT_NE(consent_.queryItemValue("code_challenge"), first.queryItemValue("code_challenge"));

    const std::string code = issueCode();
    codes_.push_back(code);
    redirect(state(), code);
    ASSERT_TRUE(waitForCompletion());
    EXPECT_TRUE(result_->ok());
}

TEST_F(GoogleOAuthTest, TheDefaultEndpointsAreGoogles) {
    const GoogleOAuth::Options defaults;
    EXPECT_EQ(defaults.authorizationEndpoint, QUrl("https://accounts.google.com/o/oauth2/v2/auth"));
    EXPECT_EQ(defaults.tokenEndpoint, QUrl("https://oauth2.googleapis.com/token"));
    EXPECT_EQ(defaults.redirectTimeout, std::chrono::minutes(5));
}

TEST(PkceChallengeTest, IsBase64URLOfTheVerifiersSHA256) {
    // The worked example of RFC 7636, appendix B.
    EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
