/*
 * Tests the pure helpers of the Google token exchange: the form body built for the token POST, the
 * e-mail read from an ID token's payload, and how a token endpoint's status and body become a
 * GoogleSignInResult holding either tokens or an error with domain, code and description. The
 * helpers below build unsigned three-part tokens, so each case can shape the payload JSON
 * directly.
 */
#include "accounts/google_token_exchange.h"

#include <QUrlQuery>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using ::testing::HasSubstr;

// Base64url without trailing '=' padding, the encoding of each dot-separated token part; '+' and
// '/' come out as '-' and '_'.
std::string base64URL(const std::string& bytes) {
    return QByteArray::fromStdString(bytes)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

// The header and third part are fixed and only the payload varies, so these cases exercise payload
// decoding and never a signature check.
std::string idToken(const std::string& payload) {
    return base64URL(R"({"alg":"RS256","typ":"JWT"})") + "." + base64URL(payload) + ".c2ln";
}

TEST(GoogleTokenRequestBodyTest, EscapesEveryValueAndSendsTheSecretOnlyWhenSet) {
    GoogleTokenRequest request;
    request.code = QStringLiteral("4/0Acode+with&odd=chars");
    request.clientID = QStringLiteral("42-app.apps.googleusercontent.com");
    request.codeVerifier = QStringLiteral("verifier-._~0123456789012345678901234567890123");
    request.redirectURI = QStringLiteral("http://127.0.0.1:5123");

    // The expected body fixes both field order and escaping: '/' becomes %2F, '+' %2B, '&' %26,
    // '=' %3D and ':' %3A, while the verifier's "-._~" stays literal; without escaping '&' and '='
    // the code would split into extra form fields.
    const QByteArray withoutSecret = googleTokenRequestBody(request);
    EXPECT_EQ(withoutSecret,
              "code=4%2F0Acode%2Bwith%26odd%3Dchars"
              "&client_id=42-app.apps.googleusercontent.com"
              "&code_verifier=verifier-._~0123456789012345678901234567890123"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5123"
              "&grant_type=authorization_code");

    request.clientSecret = QStringLiteral("GOCSPX-a b");
    const QByteArray withSecret = googleTokenRequestBody(request);
    // The space is %20, not '+', and the '&' on both sides shows the secret sits between other
    // fields rather than first or last.
    EXPECT_THAT(withSecret.toStdString(), HasSubstr("&client_secret=GOCSPX-a%20b&"));
}

TEST(EmailFromIDTokenTest, ReadsTheEmailClaimOrNothing) {
    const struct {
        const char* name;
        std::string token;
        std::optional<std::string> email;
    } cases[] = {
        {"email claim", idToken(R"({"sub":"1","email":"ivan@example.com"})"), "ivan@example.com"},
        {"non-ASCII email", idToken(R"({"email":"иван@пример.рф"})"), "иван@пример.рф"},
        {"no email claim", idToken(R"({"sub":"1"})"), std::nullopt},
        {"empty email", idToken(R"({"email":""})"), std::nullopt},
        {"email not a string", idToken(R"({"email":42})"), std::nullopt},
        {"payload not JSON", idToken("not json"), std::nullopt},
        {"payload an array", idToken(R"(["ivan@example.com"])"), std::nullopt},
        {"payload not base64url", "eyJ.*&^%.c2ln", std::nullopt},
        {"two parts", base64URL(R"({"email":"ivan@example.com"})") + ".c2ln", std::nullopt},
        {"empty", "", std::nullopt},
    };
    // An empty e-mail counts as none, and anything other than a three-part token whose payload
    // decodes to a JSON object with a non-empty string e-mail yields nullopt.
    for (const auto& c : cases) {
        EXPECT_EQ(emailFromIDToken(c.token), c.email) << c.name;
    }
}

TEST(GoogleTokenResponseTest, SuccessfulAnswers) {
    const std::string withEmail = idToken(R"({"email":"ivan@example.com"})");
    const struct {
        const char* name;
        std::string body;
        std::optional<std::string> idToken;
        std::optional<std::string> email;
    } cases[] = {
        {"all tokens", R"({"access_token":"ya29.a","id_token":")" + withEmail + R"("})", withEmail,
         "ivan@example.com"},
        {"no ID token", R"({"access_token":"ya29.a","expires_in":3599})", std::nullopt,
         std::nullopt},
        {"ID token not a string", R"({"access_token":"ya29.a","id_token":7})", std::nullopt,
         std::nullopt},
    };
    // A missing or non-string id_token leaves both idToken and email empty while the result still
    // succeeds on the access token alone.
    for (const auto& c : cases) {
        const GoogleSignInResult result =
            parseGoogleTokenResponse(200, QByteArray::fromStdString(c.body));
        ASSERT_TRUE(result.ok()) << c.name;
        EXPECT_EQ(result.tokens().accessToken, "ya29.a") << c.name;
        EXPECT_EQ(result.tokens().idToken, c.idToken) << c.name;
        EXPECT_EQ(result.tokens().email, c.email) << c.name;
    }
}

TEST(GoogleTokenResponseTest, FailedAnswers) {
    const struct {
        const char* name;
        int status;
        std::string body;
        const char* domain;
        long code;
        const char* described;
    } cases[] = {
        {"refusal with description", 400,
         R"({"error":"invalid_grant","error_description":"Bad Request"})", "HTTP", 400,
         "invalid_grant (Bad Request)"},
        {"refusal without description", 401, R"({"error":"invalid_client"})", "HTTP", 401,
         "invalid_client"},
        {"server error page", 503, "<html>Service Unavailable</html>", "HTTP", 503, "503"},
        {"no access token", 200, R"({"id_token":"a.b.c"})", kGoogleSignInErrorDomain,
         google_sign_in_error::invalidTokenResponse, "access_token"},
        {"empty access token", 200, R"({"access_token":""})", kGoogleSignInErrorDomain,
         google_sign_in_error::invalidTokenResponse, "access_token"},
        {"not JSON", 200, "ok", kGoogleSignInErrorDomain,
         google_sign_in_error::invalidTokenResponse, "JSON"},
        // A token that would add a header to the requests it goes into.
        {"access token with CR LF", 200, R"({"access_token":"ya29.a\r\nX-Injected: yes"})",
         kGoogleSignInErrorDomain, google_sign_in_error::invalidTokenResponse,
         "недопустимые символы"},
        {"ID token with LF", 200, R"({"access_token":"ya29.a","id_token":"a.b\nX: y"})",
         kGoogleSignInErrorDomain, google_sign_in_error::invalidTokenResponse,
         "недопустимые символы"},
        {"ID token beyond ASCII", 200, R"({"access_token":"ya29.a","id_token":"a.b.ж"})",
         kGoogleSignInErrorDomain, google_sign_in_error::invalidTokenResponse,
         "недопустимые символы"},
    };
    // A non-200 status maps to domain "HTTP" with the status as code and "error
    // (error_description)" as text, or the bare status for a non-JSON body; a 200 without a
    // non-empty access_token, with a body that is not JSON, or with CR, LF or non-ASCII characters
    // in a token is invalidTokenResponse.
    for (const auto& c : cases) {
        const GoogleSignInResult result =
            parseGoogleTokenResponse(c.status, QByteArray::fromStdString(c.body));
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().domain, c.domain) << c.name;
        EXPECT_EQ(result.error().code, c.code) << c.name;
        EXPECT_THAT(result.error().description, HasSubstr(c.described)) << c.name;
    }
}

TEST(GoogleTokenResponseTest, ARunawayServerTextIsCut) {
    const std::string longText(5000, 'x');
    const GoogleSignInResult result = parseGoogleTokenResponse(
        400, QByteArray::fromStdString(R"({"error":")" + longText + R"("})"));
    ASSERT_FALSE(result.ok());
    // 5000 characters of server text must shrink below 500, so the error description stays bounded
    // whatever the server sends.
    EXPECT_LT(result.error().description.size(), 500u);
}

}  // namespace
