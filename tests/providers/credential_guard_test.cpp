// Keys and tokens never travel in clear and never add a header: requests
// that carry one over plain http go to loopback only and past every proxy,
// keys and tokens with control bytes are refused before any request, and
// every text that leaves the program (a pasted error, a log line) is cleaned
// of them whatever made it.
#include "core/secret_text.h"
#include "providers/provider_fixture.h"
#include "support/recording_proxy.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cctype>

namespace {

using ::testing::HasSubstr;

class CredentialGuardTest : public ProviderTest {
protected:
    void TearDown() override {
        ProviderTest::TearDown();
        forgetSecret("openai.apiKey");
        forgetSecret("quillo.idToken");
    }

    // A key as another program (secret-tool) may have stored it: unchecked.
    void storeRawKey(const std::string& key) {
        storedKey_ = true;
        ASSERT_TRUE(keyring_.store(settings::apiKey, "test key", key).ok);
        apiKeyCache_.refresh();
    }

    ChatResult askOpenAI(bool stream) {
        Outcome outcome;
        client_.sendToOpenAI("Привет", std::nullopt, stream, &receiver_, outcome.onDelta(),
                             outcome.onComplete());
        EXPECT_TRUE(outcome.waitForCompletions(1));
        return outcome.result();
    }

    ChatResult askQuillo(bool stream) {
        Outcome outcome;
        client_.sendToQuillo("Привет", stream, &receiver_, outcome.onDelta(), outcome.onComplete());
        EXPECT_TRUE(outcome.waitForCompletions(1));
        return outcome.result();
    }

    // Whether `text` shows `secret`, whole or its start, in any letter case.
    static bool shows(std::string text, std::string secret) {
        auto lower = [](std::string s) {
            std::transform(s.begin(), s.end(), s.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            return s;
        };
        return lower(text).find(lower(secret.substr(0, kRedactedPrefixLength))) !=
               std::string::npos;
    }

    LogCapture logs_;
};

// --- Proxies ------------------------------------------------------------------

TEST_F(CredentialGuardTest, PlainHttpRequestsWithAKeyOrTokenGoPastEveryProxy) {
    RecordingProxy proxy;
    const ProxyEnvironment environment(proxy.url());
    const std::string key = "sk-proxy-probe-0123456789abcdef";
    const std::string token = "eyJproxy-probe.payload.signature";
    storeKey(key);
    selectOpenAI();
    openai_.setDefaultResponse(
        ScriptedResponse::body(200, R"({"choices":[{"message":{"content":"ok"}}]})"));
    madrid_.setDefaultResponse(ScriptedResponse::body(200, "ok", "text/plain"));
    auth_.signIn({token, std::nullopt});

    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "whole");
        const ChatResult openAI = askOpenAI(stream);
        ASSERT_TRUE(openAI.ok()) << openAI.error().description;
        const ChatResult quillo = askQuillo(stream);
        ASSERT_TRUE(quillo.ok()) << quillo.error().description;
    }
    ASSERT_EQ(openai_.requestCount(), 2u);
    EXPECT_EQ(openai_.requests().front().header("Authorization"), "Bearer " + key);
    ASSERT_EQ(madrid_.requestCount(), 2u);
    EXPECT_EQ(madrid_.requests().front().header("Authorization"), "Bearer " + token);
    EXPECT_EQ(proxy.connections(), 0);
    EXPECT_FALSE(shows(proxy.received(), key));
    EXPECT_FALSE(shows(proxy.received(), token));

    // The proxy is honoured where it may be: a request without a key to
    // another host (the proxy is on loopback, so nothing leaves the machine),
    // and https, which tunnels its key through it encrypted.
    HttpRequest plain;
    plain.url = "http://quillo-test-host.invalid/v1/chat/completions";
    plain.carriesCredentials = false;
    HttpRequest tls;
    tls.url = "https://127.0.0.1:" + std::to_string(openai_.port()) + "/v1/chat/completions";
    tls.headers = {{"Authorization", "Bearer " + key}};
    for (const HttpRequest& request : {plain, tls}) {
        std::promise<HttpResponse> done;
        transport_.send(request, [&done](const HttpResponse& r) { done.set_value(r); });
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
    EXPECT_EQ(proxy.connections(), 2);
    EXPECT_THAT(proxy.received(), HasSubstr("POST http://quillo-test-host.invalid/v1/"));
    EXPECT_THAT(proxy.received(), HasSubstr("CONNECT 127.0.0.1:" + std::to_string(openai_.port())));
    EXPECT_FALSE(shows(proxy.received(), key));
    EXPECT_EQ(openai_.requestCount(), 2u);
}

TEST_F(CredentialGuardTest, PlainHttpWithAKeyToAnotherHostIsRefusedBeforeAnyConnection) {
    RecordingProxy proxy;
    const ProxyEnvironment environment(proxy.url());
    struct Case {
        const char* url;
        bool refused;
    };
    // Documentation addresses (RFC 5737) and names that only look local: none is reached.
    const std::vector<Case> cases = {
        {"http://192.0.2.1:9/v1/chat/completions", true},
        {"http://127.0.0.1.quillo-test-host.invalid/v1", true},
        {"http://127.0.0.1@quillo-test-host.invalid/v1", true},
        {"HTTP://quillo-test-host.invalid/v1", true},
        {"http://[::1]:1/v1", false},
        {"http://localhost:1/v1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        HttpRequest request;
        request.url = c.url;
        request.headers = {{"Authorization", "Bearer sk-refused-0123456789"}};
        std::promise<HttpResponse> done;
        transport_.send(request, [&done](const HttpResponse& r) { done.set_value(r); });
        auto future = done.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        const HttpResponse response = future.get();
        ASSERT_TRUE(response.error.has_value());
        EXPECT_EQ(response.error->code == url_error::insecureConnection, c.refused)
            << response.error->description;
    }
    EXPECT_EQ(proxy.connections(), 0);
    EXPECT_EQ(
        userFacingNetworkErrorText(ErrorValue{kURLErrorDomain, url_error::insecureConnection, "x"}),
        "Ключ не отправлен: адрес сервера без шифрования (http)");
}

// --- Keys and tokens that would add a header -----------------------------------

// (A NUL would not even reach the keyring: its C interface ends the text there.)
const std::vector<std::string> kInjectingSecrets = {
    "sk-a\r\nX-Injected: yes",
    "sk-a\nX-Injected: yes",
    "sk-a\rX-Injected: yes",
    "sk-a\x01\x7f",
    "sk-ключ",
};
const std::string kWithNul("sk-a\0b", 6);

TEST_F(CredentialGuardTest, KeysWithControlBytesAreRefusedBeforeAnyRequest) {
    selectOpenAI();
    for (const std::string& key : kInjectingSecrets) {
        SCOPED_TRACE(::testing::PrintToString(key));
        storeRawKey(key);
        for (bool stream : {false, true}) {
            const ChatResult result = askOpenAI(stream);
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().domain, kCredentialErrorDomain);
            EXPECT_THAT(userFacingNetworkErrorText(result.error()),
                        HasSubstr("Ключ API содержит недопустимые символы"));
        }
    }
    EXPECT_EQ(openai_.requestCount(), 0u);

    // Saving refuses such a key and keeps the one before; white space around
    // a pasted key is no part of it.
    ASSERT_TRUE(apiKeyStore_.writeAPIKey("  sk-pasted-0123456789\r\n"));
    EXPECT_EQ(keyring_.lookup(settings::apiKey).value, "sk-pasted-0123456789");
    std::vector<std::string> refused = kInjectingSecrets;
    refused.push_back(kWithNul);
    for (const std::string& key : refused) {
        EXPECT_FALSE(apiKeyStore_.writeAPIKey(key));
        EXPECT_EQ(apiKeyStore_.lastError(), ApiKeyStore::kInvalidKeyText);
    }
    EXPECT_EQ(keyring_.lookup(settings::apiKey).value, "sk-pasted-0123456789");
    apiKeyCache_.refresh();
    openai_.setDefaultResponse(
        ScriptedResponse::body(200, R"({"choices":[{"message":{"content":"ok"}}]})"));
    ASSERT_TRUE(askOpenAI(false).ok());
    ASSERT_EQ(openai_.requestCount(), 1u);
    EXPECT_EQ(openai_.requests().front().header("Authorization"), "Bearer sk-pasted-0123456789");
}

TEST_F(CredentialGuardTest, ServerIssuedTokensWithControlBytesAreRefused) {
    for (const std::string& token : kInjectingSecrets) {
        SCOPED_TRACE(::testing::PrintToString(token));
        auth_.signIn({token, std::nullopt});
        const ChatResult result = askQuillo(true);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().domain, kCredentialErrorDomain);
        EXPECT_THAT(userFacingNetworkErrorText(result.error()),
                    HasSubstr("Токен входа, выданный сервером, содержит недопустимые символы"));
    }
    EXPECT_EQ(madrid_.requestCount(), 0u);

    // Whatever builds a request, the transport sends no header that holds a line break.
    HttpRequest request;
    request.url = madrid_.baseURL() + "/madrid";
    request.headers = {{"Authorization", "Bearer t\r\nX-Injected: yes"}};
    std::promise<HttpResponse> done;
    transport_.send(request, [&done](const HttpResponse& r) { done.set_value(r); });
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const HttpResponse response = future.get();
    ASSERT_TRUE(response.error.has_value());
    EXPECT_EQ(response.error->code, url_error::invalidHeader);
    EXPECT_EQ(madrid_.requestCount(), 0u);
}

// --- Redaction ----------------------------------------------------------------

TEST_F(CredentialGuardTest, AnEchoedKeyIsNeitherPastedNorLogged) {
    const std::string key = "sk-probe-Abc123xyz789LongKeyValue";
    std::string upper = key;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    storeKey(key);
    selectOpenAI();
    struct Case {
        const char* name;
        ScriptedResponse response;
        bool stream;
    };
    const std::vector<Case> cases = {
        {"200 whose JSON breaks inside a string echoing the key",
         ScriptedResponse::body(200, R"({"choices":[{"message":{"content":")" + key + " and"),
         false},
        {"upper-cased echo",
         ScriptedResponse::body(401, R"({"error":{"message":"Bad key )" + upper + R"("}})"), false},
        {"the key's start only",
         ScriptedResponse::body(401, "Incorrect API key provided: " + key.substr(0, 12) + "…",
                                "text/plain"),
         false},
        {"streamed error echoing the key in capitals",
         ScriptedResponse::stream({"key " + upper + " refused"}, std::chrono::milliseconds(0), 401,
                                  "text/plain"),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openai_.enqueue(c.response);
        const ChatResult result = askOpenAI(c.stream);
        ASSERT_FALSE(result.ok());
        const std::string pasted = userFacingNetworkErrorText(result.error());
        EXPECT_FALSE(shows(pasted, key)) << pasted;
        EXPECT_FALSE(shows(result.error().description, key)) << result.error().description;
        log("Ошибка сети: " + pasted);
    }

    // An answer that repeats the key reaches the user, but a log line that
    // previews it shows none of the key.
    madrid_.enqueue(ScriptedResponse::stream({key + " — вот ваш ключ"}, {}, 200, "text/plain"));
    const std::string token = "eyJhbGciOiJSUzI1NiJ9.payload.signature";
    auth_.signIn({token, std::nullopt});
    madrid_.enqueue(ScriptedResponse::stream({token.substr(0, 15) + "…"}, {}, 200, "text/plain"));
    ASSERT_TRUE(askQuillo(true).ok());
    ASSERT_TRUE(askQuillo(true).ok());
    log("Сеть: ответ получен, превью=\"" + key.substr(0, 20) + "\"");

    bool previewLogged = false;
    for (const std::string& line : logs_.lines()) {
        EXPECT_FALSE(shows(line, key)) << line;
        EXPECT_FALSE(shows(line, token)) << line;
        previewLogged = previewLogged || line.find("начало ответа") != std::string::npos;
    }
    EXPECT_TRUE(previewLogged);
}

TEST(SecretRedaction, WholeInAnyCaseAndByItsStart) {
    const std::vector<std::string> secrets = {"sk-Secret-0123456789", "tok"};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"key sk-Secret-0123456789.", "key ***."},
        {"KEY SK-SECRET-0123456789", "KEY ***"},
        {"cut sk-Secret-01…", "cut ***…"},
        {"start sk-secre", "start ***"},
        {"seven sk-Secr only", "seven sk-Secr only"},
        {"twice sk-Secret-0sk-Secret-0123456789", "twice ******"},
        {"short TOK and tok", "short *** and ***"},
        {"none here", "none here"},
    };
    for (const auto& [text, redacted] : cases) {
        EXPECT_EQ(redactSecretsIn(text, secrets), redacted) << text;
    }
    EXPECT_EQ(trimmedSecret(" \t sk-x \r\n"), "sk-x");
    EXPECT_TRUE(isPrintableAscii("sk-proj-AZaz09_-~ ."));
    for (const std::string& bad : kInjectingSecrets) {
        EXPECT_FALSE(isPrintableAscii(bad)) << ::testing::PrintToString(bad);
    }
    EXPECT_FALSE(isPrintableAscii(kWithNul));
}

}  // namespace
