// The Firebase client against answers no real server gives, from a loopback
// server of the tests' own: an emulator off this machine, oversized answers,
// tokens that would add a header, lifetimes that would overflow the clock.
#include "accounts/firebase_auth.h"
#include "core/deployment_config.h"
#include "core/keyring.h"
#include "support/chat_server.h"
#include "support/log_capture.h"
#include "support/recording_proxy.h"
#include "support/test_keyring.h"
#include "support/test_session.h"

#include <QByteArray>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

// Keeps both arguments the sign-in completion passed, so a test can check the user and the error
// after the asynchronous call has returned.
struct SignInOutcome {
    std::shared_ptr<FirebaseUser> user;
    std::optional<FirebaseAuthError> error;
};

// An unsigned ID token whose payload holds `claims`.
std::string idTokenWith(const json& claims) {
    // Encodes one token segment as base64url with no trailing '=' padding, the form JWT segments
    // take.
    auto part = [](const std::string& text) {
        return QByteArray::fromStdString(text)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
            .toStdString();
    };
    // The header names no algorithm and the third segment stays empty, so the token carries claims
    // and no signature; claims {"sub":"u1"} give three dot-separated parts, the last one empty.
    return part(R"({"alg":"none"})") + "." + part(claims.dump()) + ".";
}

// Each test runs inside a private test session, and every client it builds stores users under the
// test keyring service, never the application's own.
class FirebaseGuardTest : public ::testing::Test {
protected:
    // A signed-in user is kept in the keyring of the session the test runs in.
    void SetUp() override { QUILLO_REQUIRE_TEST_SESSION(); }
    // The stored user is removed only inside the private session, so a sign-in one test completed
    // cannot reach the next test through the keyring.
    void TearDown() override {
        if (inPrivateTestSession()) {
            keyring_.remove(FirebaseAuth::keyringAccount);
        }
    }

    // Points both Firebase endpoints at paths under `origin`, so a loopback ChatServer answers
    // them; the test keyring service keeps any signed-in user away from the real one.
    FirebaseAuth::Options options(const std::string& origin) const {
        FirebaseAuth::Options o;
        o.apiKey = "test-api-key";
        o.endpoints = {origin + "/identitytoolkit.googleapis.com/v1",
                       origin + "/securetoken.googleapis.com/v1"};
        o.keyringService = testKeyringService();
        return o;
    }

    // Turns the callback sign-in into a blocking call: the completion fulfils a promise it shares
    // through its own shared_ptr copy, and the 30 s wait records a test failure if no answer
    // arrives.
    SignInOutcome signIn(FirebaseAuth& client) {
        auto promise = std::make_shared<std::promise<SignInOutcome>>();
        client.signIn(
            GoogleCredential{"a.b.c", "ya29.x"},
            [promise](std::shared_ptr<FirebaseUser> user, std::optional<FirebaseAuthError> error) {
                promise->set_value({std::move(user), std::move(error)});
            });
        auto future = promise->get_future();
        EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
        return future.get();
    }

    // True only when the lookup itself succeeded and found no value, so a failing keyring does not
    // pass as "nothing stored".
    bool nothingStored() const {
        const Keyring::Result stored = keyring_.lookup(FirebaseAuth::keyringAccount);
        return stored.ok && !stored.value;
    }

    LogCapture logs_;
    // One transport serves every client a test builds.
    HttpTransport transport_;
    Keyring keyring_{testKeyringService()};
};

// The host check is tried on its own first; then each host off this machine must be refused by the
// client itself, with no connection made.
TEST_F(FirebaseGuardTest, AnEmulatorOffThisMachineIsRefusedBeforeAnyConnection) {
    DeploymentConfig config;
    config.set(DeploymentConfig::firebaseAPIKey, "test-api-key");
    // The last host puts a loopback address before '@', where it is user information, so the host
    // actually reached is the one after it.
    const struct {
        const char* host;
        bool loopback;
    } cases[] = {
        {"127.0.0.1:9099", true},
        {"localhost:9099", true},
        {"[::1]:9099", true},
        {"192.0.2.1:9099", false},
        {"quillo-test-host.invalid:9099", false},
        {"127.0.0.1@quillo-test-host.invalid:80", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FirebaseEndpoints::isLoopbackHostPort(c.host), c.loopback) << c.host;
    }

    // Requests go through a recording proxy, so any connection the client opened, even to a name
    // that would not resolve, would show in its count.
    RecordingProxy proxy;
    const ProxyEnvironment environment(proxy.url());
    for (const auto& c : cases) {
        if (c.loopback) {
            continue;
        }
        SCOPED_TRACE(c.host);
        logs_.clear();
        // The stubbed environment sets only FIREBASE_AUTH_EMULATOR_HOST, to this case's host;
        // every other variable reads as empty.
        FirebaseAuth::Options o =
            FirebaseAuth::Options::fromDeployment(config, [&c](const char* name) {
                return std::string(name) == "FIREBASE_AUTH_EMULATOR_HOST" ? c.host : "";
            });
        // The emulator's users are kept apart from the real one's.
        EXPECT_EQ(o.keyringService, FirebaseAuth::kEmulatorKeyringService);
        EXPECT_NE(o.keyringService, QUILLOAI_APP_ID);
        ASSERT_FALSE(logs_.lines().empty());
        // The warning must come first in the log.
        EXPECT_THAT(logs_.lines().front(), HasSubstr("не на этом компьютере"));

        // The test keyring service is put back so the attempt cannot store anything outside it;
        // the refusal then has to come from the endpoint check.
        o.keyringService = testKeyringService();
        FirebaseAuth client(transport_, o);
        const SignInOutcome outcome = signIn(client);
        ASSERT_TRUE(outcome.error.has_value());
        EXPECT_EQ(outcome.error->failureReason, "INSECURE_ENDPOINT");
    }
    EXPECT_EQ(proxy.connections(), 0);
    // With no emulator variable set, the options keep the application's own keyring service.
    const auto real =
        FirebaseAuth::Options::fromDeployment(config, [](const char*) { return std::string(); });
    EXPECT_EQ(real.keyringService, QUILLOAI_APP_ID);
}

TEST_F(FirebaseGuardTest, OversizedAndInjectingAnswersSignNobodyIn) {
    ChatServer server;
    // Twenty chunks of 64 KiB make 1,310,720 bytes, past the 1,048,576 of 1 MiB, and the response
    // then stalls with no end, so only a size limit can stop reading it.
    ScriptedResponse endless;
    endless.chunked = true;
    endless.stall = true;
    for (int i = 0; i < 20; ++i) {
        endless.chunks.push_back({std::string(64 * 1024, ' ')});
    }
    const std::string goodToken = idTokenWith({{"exp", 4102444800}, {"sub", "u1"}});
    auto answer = [](const std::string& idToken, const std::string& refreshToken) {
        return json{{"localId", "u1"},
                    {"idToken", idToken},
                    {"refreshToken", refreshToken},
                    {"expiresIn", "3600"}}
            .dump();
    };
    const struct {
        const char* name;
        ScriptedResponse response;
        const char* reason;
    } cases[] = {
        {"streamed past 1 MiB without end", endless, "RESPONSE_TOO_LARGE"},
        {"announced past 1 MiB", ScriptedResponse::body(200, std::string((1 << 20) + 1, ' ')),
         "RESPONSE_TOO_LARGE"},
        {"ID token with CR LF",
         ScriptedResponse::body(200, answer(goodToken + "\r\nX-Injected: yes", "r1")),
         "MALFORMED_ANSWER"},
        {"refresh token with LF", ScriptedResponse::body(200, answer(goodToken, "r1\nX: y")),
         "MALFORMED_ANSWER"},
        {"ID token beyond ASCII", ScriptedResponse::body(200, answer(goodToken + "ж", "r1")),
         "MALFORMED_ANSWER"},
    };
    // One client serves every case, so each refused answer must leave no current user and no
    // keyring entry before the next case runs.
    FirebaseAuth client(transport_, options(server.baseURL()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue(c.response);
        const SignInOutcome outcome = signIn(client);
        ASSERT_TRUE(outcome.error.has_value());
        EXPECT_EQ(outcome.error->failureReason, c.reason);
        EXPECT_EQ(outcome.user, nullptr);
        EXPECT_EQ(client.currentFirebaseUser(), nullptr);
        EXPECT_TRUE(nothingStored());
    }
    // The same server with a sane answer signs the user in.
    server.enqueue(ScriptedResponse::body(200, answer(goodToken, "r1")));
    const SignInOutcome outcome = signIn(client);
    ASSERT_FALSE(outcome.error.has_value()) << describeFirebaseError(*outcome.error);
    EXPECT_EQ(outcome.user->uid(), "u1");
}

// The expiry comes from expiresIn in seconds, or from the token's exp claim, and is capped at now
// + kMaxTokenLifetime; the same values go through both the sign-in parser and the refresh parser,
// whose field names differ.
TEST(FirebaseTokenLifetime, IsClampedWhateverTheServerSays) {
    using std::chrono::system_clock;
    const system_clock::time_point now = system_clock::now();
    const auto latest = now + kMaxTokenLifetime;
    // 9223372036854775807 is the largest signed 64-bit integer, so adding it to `now` would
    // overflow unless clamped first.
    const struct {
        const char* name;
        json expiresIn;
        json exp;
        system_clock::time_point expiry;
    } cases[] = {
        {"an hour", "3600", nullptr, now + std::chrono::hours(1)},
        {"largest integer", "9223372036854775807", nullptr, latest},
        {"as a number", 9223372036854775807LL, nullptr, latest},
        {"too large to read: the claim", "99999999999999999999999", 4102444800LL, latest},
        {"huge claim", nullptr, 9223372036854775807LL, latest},
        {"huge unsigned claim", nullptr, 18446744073709551615ULL, latest},
        {"negative claim", nullptr, -5, system_clock::time_point{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json claims = {{"sub", "u1"}};
        if (!c.exp.is_null()) {
            claims["exp"] = c.exp;
        }
        json signIn = {{"localId", "u1"}, {"idToken", idTokenWith(claims)}, {"refreshToken", "r"}};
        if (!c.expiresIn.is_null()) {
            signIn["expiresIn"] = c.expiresIn;
        }
        // A fixed `now` passed to both parsers makes the expected expiry exact, e.g. "3600" gives
        // now + 1 h.
        const std::optional<FirebaseSession> session = sessionFromSignIn(signIn.dump(), now);
        ASSERT_TRUE(session.has_value());
        EXPECT_EQ(session->expiry, c.expiry);

        json refreshed = {{"id_token", idTokenWith(claims)}};
        if (!c.expiresIn.is_null()) {
            refreshed["expires_in"] = c.expiresIn;
        }
        // The refresh parse starts from a copy of the sign-in session, so its expiry is checked on
        // its own.
        FirebaseSession copy = *session;
        ASSERT_TRUE(applyTokenAnswer(copy, refreshed.dump(), now));
        EXPECT_EQ(copy.expiry, c.expiry);
    }
}

}  // namespace
