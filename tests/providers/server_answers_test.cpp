// Hostile servers and wrong answers: error bodies, redirects, encodings, the
// bounds on size and time, no network, the key over plain HTTP, and a
// request cancelled from the main thread.
#include "providers/keep_alive_server.h"
#include "providers/provider_fixture.h"

#include <gmock/gmock.h>
#include <zlib.h>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// Compresses text into a gzip stream in one deflate call: window bits 15 + 16 ask zlib for the
// gzip wrapper instead of the zlib one, and the output is trimmed to the bytes actually written.
std::string gzipped(const std::string& text) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY),
              Z_OK);
    // deflateBound gives the worst-case size for this input; the 32 extra bytes add room so a
    // single Z_FINISH call can complete the stream, which the check below requires.
    std::string out(deflateBound(&z, text.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // Z_STREAM_END means all input was consumed and the trailer written; any other result would
    // leave a truncated body.
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

class ServerAnswersTest : public ProviderTest {
protected:
    // Stores an API key and a sign-in token with recognisable text, so tests can search error
    // descriptions and log lines for either.
    void SetUp() override {
        storeKey("sk-secret-key-123");
        auth_.signIn({std::string("id-token-secret"), std::nullopt});
    }

    // A client on `transport` whose requests go to the loopback servers.
    ChatClient clientOn(HttpTransport& transport, ProviderEndpoints e) {
        // Settings, keys and sign-in stay the fixture's own while transport and endpoints vary, so
        // bounded or altered transports can be tried without rebuilding the rest.
        return ChatClient(defaults_, apiKeys_, transport, &auth_, std::move(e));
    }
};

// --- error bodies

TEST(ErrorBodies, TheServersMessageShortPlainTextNeverHtmlNeverTheKey) {
    // Each listed secret is masked as *** wherever it appears in a description.
    const std::vector<std::string> secrets = {"sk-secret"};
    const std::string longText(1000, 'x');
    struct Case {
        const char* name;
        long status;
        std::string body;
        std::string contentType;
        std::string description;
    };
    // Rules shown by the cases: a JSON error.message is used while other JSON stays text; HTML
    // found by type or by a doctype after leading white space becomes "HTTP <status>"; text over
    // 300 characters is cut to 300 plus an ellipsis, counting characters not bytes; empty,
    // non-UTF-8 or blank bodies become "HTTP <status>".
    const std::vector<Case> cases = {
        {"JSON error message", 401,
         R"({"error":{"message":"Incorrect API key provided: sk-secret.","code":"x"}})",
         "application/json", "Incorrect API key provided: ***."},
        {"JSON without a message is text", 400, R"({"detail":"bad"})", "application/json",
         R"({"detail":"bad"})"},
        {"HTML by type", 502, "Bad gateway", "text/html; charset=utf-8", "HTTP 502"},
        {"HTML by its start", 503, "  \n<!DOCTYPE html><html>proxy</html>", "", "HTTP 503"},
        {"long text cut", 500, longText, "text/plain", std::string(300, 'x') + "…"},
        {"Cyrillic cut at a character", 500, std::string(400, 'a') + "ж", "text/plain",
         std::string(300, 'a') + "…"},
        {"request echoed with the key", 400, "POST /v1 Authorization: Bearer sk-secret " + longText,
         "text/plain", ("POST /v1 Authorization: Bearer *** " + longText).substr(0, 300) + "…"},
        {"key at the cut", 400, std::string(295, '.') + "sk-secret", "text/plain",
         std::string(295, '.') + "***"},
        {"empty", 500, "", "", "HTTP 500"},
        {"not UTF-8", 502, "bad \xFF gateway", "text/plain", "HTTP 502"},
        {"white space only", 500, " \n ", "text/plain", "HTTP 500"},
    };
    // Masking comes before the cut: 295 dots plus the 9-character key make 304 characters, but
    // after masking 298 remain, so no ellipsis is added.
    for (const Case& c : cases) {
        EXPECT_EQ(httpErrorDescription(c.status, c.body, c.contentType, secrets), c.description)
            << c.name;
    }
}

// Servers that echo the credential back in a 401 body: the key on the OpenAI path, the token on
// the hosted path, each whole and streamed.
TEST_F(ServerAnswersTest, ErrorBodiesEchoingTheKeyOrTokenNeverShowIt) {
    struct Case {
        const char* name;
        bool openAI;
        bool stream;
    };
    const std::vector<Case> cases = {
        {"OpenAI", true, false},
        {"OpenAI streamed", true, true},
        {"hosted", false, false},
        {"hosted streamed", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChatServer& server = c.openAI ? openai_ : madrid_;
        const std::string secret = c.openAI ? "sk-secret-key-123" : "id-token-secret";
        const std::string echoed =
            "Unauthorized. Your request: Authorization: Bearer " + secret + " / " + secret;
        server.enqueue(ScriptedResponse::body(401, echoed, "text/plain"));
        if (c.openAI) {
            selectOpenAI();
        } else {
            defaults_.remove(settings::quilloEnabled.name);
        }
        LogCapture logs;
        Outcome outcome;
        if (c.openAI) {
            client_.sendToOpenAI("x", std::nullopt, c.stream, &receiver_, outcome.onDelta(),
                                 outcome.onComplete());
        } else {
            client_.sendToQuillo("x", c.stream, &receiver_, outcome.onDelta(),
                                 outcome.onComplete());
        }
        ASSERT_TRUE(outcome.waitForCompletions(1));
        EXPECT_THAT(outcome.deltas(), IsEmpty());
        // Both copies of the secret are masked, and the error body yields no delta.
        EXPECT_EQ(outcome.result().error(),
                  (ErrorValue{"HTTP", 401,
                              "Unauthorized. Your request: Authorization: Bearer *** / ***"}));
        // Every log line is checked, not just the error line, against both secrets.
        for (const std::string& line : logs.lines()) {
            EXPECT_THAT(line, Not(HasSubstr("sk-secret-key-123")));
            EXPECT_THAT(line, Not(HasSubstr("id-token-secret")));
        }
    }
}

// --- redirects and encodings

TEST_F(ServerAnswersTest, RedirectIsAnHttpErrorAndIsNotFollowed) {
    // A 302 whose Location points at the Helsinki server is an HTTP error in both modes; the
    // Helsinki request count staying zero proves the redirect was not followed.
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "whole");
        ScriptedResponse moved = ScriptedResponse::body(302, "", "text/plain");
        moved.headers = {{"Location", helsinki_.baseURL() + "/elsewhere"}};
        madrid_.enqueue(moved);
        Outcome outcome;
        client_.sendToQuillo("x", stream, &receiver_, outcome.onDelta(), outcome.onComplete());
        ASSERT_TRUE(outcome.waitForCompletions(1));
        EXPECT_EQ(outcome.result().error(), (ErrorValue{"HTTP", 302, "HTTP 302"}));
        EXPECT_EQ(userFacingNetworkErrorText(outcome.result().error()), "Ошибка сервера: HTTP 302");
    }
    EXPECT_EQ(helsinki_.requestCount(), 0u);
}

// The body is gzip-compressed but labelled octet-stream, so only the Content-Encoding header leads
// to decompression, in whole and streamed modes alike.
TEST_F(ServerAnswersTest, GzipBodyIsDecoded) {
    const std::string answer = "Сжатый ответ, который никто не просил сжимать.";
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "whole");
        ScriptedResponse packed =
            ScriptedResponse::body(200, gzipped(answer), "application/octet-stream");
        packed.headers = {{"Content-Encoding", "gzip"}};
        madrid_.enqueue(packed);
        Outcome outcome;
        client_.sendToQuillo("x", stream, &receiver_, outcome.onDelta(), outcome.onComplete());
        ASSERT_TRUE(outcome.waitForCompletions(1));
        ASSERT_TRUE(outcome.result().ok()) << outcome.result().error().description;
        EXPECT_EQ(outcome.result().text(), answer);
    }
    // The last request must have offered gzip in Accept-Encoding.
    const auto sent = madrid_.requests().back().header("Accept-Encoding");
    ASSERT_TRUE(sent.has_value());
    EXPECT_THAT(*sent, HasSubstr("gzip"));
}

// --- bounds on size and time

TEST_F(ServerAnswersTest, BodyPastTheBoundEndsWithAClearText) {
    // With a 4096-byte bound, a 5000-byte body fails with the too-large error whatever the status,
    // so error bodies are bounded as well.
    HttpTransport::Options options;
    options.maxBodyBytes = 4096;
    HttpTransport bounded(options);
    ChatClient client = clientOn(bounded, endpoints());
    selectOpenAI();
    for (int status : {200, 500}) {
        SCOPED_TRACE(status);
        openai_.enqueue(ScriptedResponse::body(status, std::string(5000, '{'), "application/json"));
        Outcome outcome;
        client.sendToOpenAI("x", std::nullopt, false, &receiver_, nullptr, outcome.onComplete());
        ASSERT_TRUE(outcome.waitForCompletions(1));
        EXPECT_EQ(outcome.result().error().code, url_error::dataLengthExceedsMaximum);
        EXPECT_EQ(userFacingNetworkErrorText(outcome.result().error()),
                  "Ответ сервера слишком большой");
    }
    // At the bound exactly, the body is read.
    const std::string head = R"({"choices":[{"message":{"content":")";
    const std::string tail = R"("}}]})";
    // Worked numbers: the head is 35 bytes and the tail 5, so fill is 4096 - 40 = 4056 and the
    // whole body sits exactly at the bound.
    const std::size_t fill = 4096 - head.size() - tail.size();
    openai_.enqueue(ScriptedResponse::body(200, head + std::string(fill, 'a') + tail));
    Outcome outcome;
    client.sendToOpenAI("x", std::nullopt, false, &receiver_, nullptr, outcome.onComplete());
    ASSERT_TRUE(outcome.waitForCompletions(1));
    ASSERT_TRUE(outcome.result().ok()) << outcome.result().error().description;
    // The answer text is exactly the 4056 filler characters.
    EXPECT_THAT(outcome.result().text(), SizeIs(fill));
}

// The idle timeout is far off at 30 s while the overall deadline is 600 ms; a chunk every 50 ms
// keeps the connection busy, so only the deadline can end it.
TEST_F(ServerAnswersTest, ServerDrippingBytesIsCutAtTheDeadline) {
    HttpTransport::Options options;
    options.idleTimeout = std::chrono::seconds(30);
    options.deadline = std::chrono::milliseconds(600);
    HttpTransport bounded(options);
    ChatClient client = clientOn(bounded, endpoints());
    // A byte every 50 ms: never idle, never done.
    madrid_.enqueue(ScriptedResponse::stream(std::vector<std::string>(400, "я"),
                                             std::chrono::milliseconds(50), 200, "text/plain"));
    Outcome outcome;
    client.sendToQuillo("x", true, &receiver_, outcome.onDelta(), outcome.onComplete());
    ASSERT_TRUE(outcome.waitForCompletions(1));
    // 400 chunks at 50 ms would take 20 s, so some but not all arrive before the 600 ms deadline
    // stops the transfer.
    EXPECT_GT(outcome.deltaCount(), 0u);
    EXPECT_LT(outcome.deltaCount(), 400u);
    EXPECT_EQ(outcome.result().error().code, url_error::deadlineExceeded);
    EXPECT_EQ(userFacingNetworkErrorText(outcome.result().error()),
              "Сервер отвечает слишком долго");
}

// --- no network

TEST_F(ServerAnswersTest, UnresolvableNameWithoutAnyNetworkIsNoInternet) {
    // A name under .invalid never resolves; whether a network interface is up decides the user
    // text, "Нет интернета" when none is and "Сервер недоступен" otherwise.
    struct Case {
        bool interfaceUp;
        std::string text;
    };
    for (const Case& c : {Case{false, "Нет интернета"}, Case{true, "Сервер недоступен"}}) {
        HttpTransport::Options options;
        // Replaces the transport's interface probe with a fixed answer so the outcome does not
        // depend on the machine's network.
        options.networkInterfaceUp = [up = c.interfaceUp] { return up; };
        HttpTransport transport(options);
        ProviderEndpoints e = endpoints();
        e.quilloMadridURL = "https://quillo-test-host.invalid/madrid";
        ChatClient client = clientOn(transport, e);
        Outcome outcome;
        client.sendToQuillo("x", false, &receiver_, nullptr, outcome.onComplete());
        ASSERT_TRUE(outcome.waitForCompletions(1));
        EXPECT_EQ(userFacingNetworkErrorText(outcome.result().error()), c.text);
    }
}

// --- the key in clear

TEST(CredentialURLs, KeyOrTokenOverPlainHttpOnlyToLoopback) {
    struct Case {
        std::string url;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"https://api.openai.com/v1/chat/completions", true},
        {"https://192.168.1.5/v1", true},
        {"http://127.0.0.1:8080/v1", true},
        {"http://127.200.3.4/v1", true},
        {"http://[::1]:8080/v1", true},
        {"http://localhost:11434/v1", true},
        {"http://LocalHost/v1", true},
        {"http://api.openai.com/v1", false},
        {"http://192.168.1.5:8080/v1", false},
        {"http://127.0.0.1.example.com/v1", false},
        {"http://localhost.example.com/v1", false},
        {"http://[::2]/v1", false},
        {"http://128.0.0.1/v1", false},
        {"ftp://127.0.0.1/v1", false},
        {"not a url", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mayCarryCredentials(c.url), c.allowed) << c.url;
    }
}

// The endpoint appends /chat/completions to the base's path: trailing slashes are dropped, a query
// stays after the new path, a fragment is discarded, and a base without an http or https scheme,
// or an empty one, gives an empty string.
TEST(CredentialURLs, EndpointIsBuiltOnTheBasesPath) {
    struct Case {
        std::string base;
        std::string endpoint;
    };
    const std::vector<Case> cases = {
        {"https://api.openai.com/v1", "https://api.openai.com/v1/chat/completions"},
        {"https://api.openai.com/v1///", "https://api.openai.com/v1/chat/completions"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/chat/completions"},
        {"https://h.example/openai?api-version=2024-06-01",
         "https://h.example/openai/chat/completions?api-version=2024-06-01"},
        {"https://h.example/v1#section", "https://h.example/v1/chat/completions"},
        {"https://h.example/v1?a=1#b", "https://h.example/v1/chat/completions?a=1"},
        {"ftp://h.example/v1", ""},
        {"h.example/v1", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(openAIEndpoint(c.base), c.endpoint) << c.base;
    }
}

// Both bases use plain HTTP to a non-loopback host, so each path must refuse to send.
TEST_F(ServerAnswersTest, PlainHttpToAnotherHostSendsNothing) {
    ProviderEndpoints e = endpoints();
    e.openAIBaseURL = "http://quillo-test-host.invalid/v1";
    e.quilloMadridURL = "http://quillo-test-host.invalid/madrid";
    ChatClient client = clientOn(transport_, e);
    for (bool openAI : {true, false}) {
        SCOPED_TRACE(openAI ? "OpenAI" : "hosted");
        if (openAI) {
            selectOpenAI();
        } else {
            defaults_.remove(settings::quilloEnabled.name);
        }
        Outcome outcome;
        if (openAI) {
            client.sendToOpenAI("x", std::nullopt, true, &receiver_, outcome.onDelta(),
                                outcome.onComplete());
        } else {
            client.sendToQuillo("x", true, &receiver_, outcome.onDelta(), outcome.onComplete());
        }
        ASSERT_TRUE(outcome.waitForCompletions(1));
        // Refused before any lookup of the name: a lookup would have failed with -1003.
        EXPECT_EQ(outcome.result().error().code, url_error::insecureConnection);
        EXPECT_EQ(userFacingNetworkErrorText(outcome.result().error()),
                  "Ключ не отправлен: адрес сервера без шифрования (http)");
    }
    // The hosted service's token is not even asked for.
    EXPECT_EQ(auth_.tokenRequests(), 0);
}

// --- cancel

// The tray's cancel: ChatRequest::cancel() on the main thread stops the
// transfer on the network thread (its connection closes) and nothing of the
// request runs afterwards.
TEST_F(ServerAnswersTest, HostedStreamCancelledFromTheMainThreadDeliversNothingMore) {
    // The server answers one event and then holds the connection open, so the stream is still live
    // when it is cancelled.
    KeepAliveServer server;
    server.enqueue({{"data: {\"output\":\"Пер\"}\n\n"}, /*hold=*/true});
    ProviderEndpoints e = endpoints();
    e.quilloMadridURL = server.baseURL() + "/madrid";
    ChatClient client = clientOn(transport_, e);
    Outcome outcome;
    std::shared_ptr<ChatRequest> request =
        client.sendToQuillo("x", true, &receiver_, outcome.onDelta(), outcome.onComplete());
    // Runs the main thread's event loop until the first delta has been handed over, for at most
    // ten seconds.
    ASSERT_TRUE(runEventsUntil([&] { return outcome.deltaCount() == 1; },
                               std::chrono::milliseconds(10000)));
    request->cancel();
    // The server sees the client close its connection, showing the transfer itself stopped on the
    // network thread.
    EXPECT_TRUE(server.waitForClientCloses(1));
    // The test drops its handle before waiting for the callbacks to be released, so the checks
    // below see everything the request will ever deliver.
    request.reset();
    ASSERT_TRUE(outcome.waitUntilReleased());
    EXPECT_THAT(outcome.deltas(), ElementsAre("Пер"));
    // No completion at all: a cancelled request reports neither success nor an error.
    EXPECT_EQ(outcome.completions(), 0u);
}

}  // namespace
