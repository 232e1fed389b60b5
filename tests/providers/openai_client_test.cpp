// The OpenAI path against a loopback server: the exact requests, the
// non-streamed and streamed answers, and the errors before anything is sent.
#include "providers/chat_completion.h"
#include "providers/keep_alive_server.h"
#include "providers/provider_fixture.h"

#include <gmock/gmock.h>

#include <cstdlib>

namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Overrides the base SetUp without calling it; storeKey makes the same test-session check, so
// these tests still skip outside the private session, and each one starts with "sk-test" in the
// keyring.
class OpenAIClientTest : public ProviderTest {
protected:
    void SetUp() override { storeKey(); }
};

// One request-body case. The whole parsed body is compared with expected, so an extra or missing
// key fails it; priority absent means the setting is never written, so its default applies.
struct RequestCase {
    const char* name;
    bool stream;
    std::optional<bool> priority;  // absent: never stored
    std::optional<int> maxTokens;
    json expected;
    friend void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }
};

class OpenAIRequestCases : public OpenAIClientTest,
                           public ::testing::WithParamInterface<RequestCase> {};

const json kMessages = json::array({{{"role", "user"}, {"content", "Сделай лучше ↓\nтекст"}}});

TEST_P(OpenAIRequestCases, SendsExactlyThisRequest) {
    const RequestCase& c = GetParam();
    selectOpenAI();
    if (c.priority) {
        defaults_.setBool(settings::priority.name, *c.priority);
    }
    // The scripted answer matches the mode so the request completes without error: a streamed
    // answer without [DONE] or an empty non-streamed completion.
    openai_.setDefaultResponse(c.stream ? ScriptedResponse::openAIStream({"ok"}, false)
                                        : ScriptedResponse::body(200, R"({"choices":[]})"));
    Outcome outcome;
    client_.sendToOpenAI("Сделай лучше ↓\nтекст", c.maxTokens, c.stream, &receiver_,
                         outcome.onDelta(), outcome.onComplete());
    // Waiting processes the main thread's events; the recorded request is read only after the
    // completion, so it is certainly there.
    ASSERT_TRUE(outcome.waitForCompletions(1));
    EXPECT_TRUE(outcome.result().ok());

    ASSERT_EQ(openai_.requestCount(), 1u);
    const RecordedRequest request = openai_.requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/chat/completions");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-test");
    // The client must send no Expect header at all, so the server never has to answer a
    // 100-continue before the body.
    EXPECT_EQ(request.header("Expect"), std::nullopt);
    // Parsed JSON values are compared, so key order and spacing in the sent body do not matter.
    EXPECT_EQ(bodyOf(request), c.expected);
}

// Taken together: "stream" appears only when streamed, "max_tokens" only when given, and
// "service_tier" only when priority is on, which is also its value when never stored.
INSTANTIATE_TEST_SUITE_P(
    Bodies, OpenAIRequestCases,
    ::testing::Values(
        RequestCase{
            "NotStreamedPriorityOn",
            false,
            true,
            std::nullopt,
            {{"model", "gpt-4.1-nano"}, {"messages", kMessages}, {"service_tier", "priority"}}},
        RequestCase{"StreamedPriorityOff",
                    true,
                    false,
                    std::nullopt,
                    {{"model", "gpt-4.1-nano"}, {"messages", kMessages}, {"stream", true}}},
        RequestCase{"PriorityNeverStoredIsOn",
                    true,
                    std::nullopt,
                    std::nullopt,
                    {{"model", "gpt-4.1-nano"},
                     {"messages", kMessages},
                     {"stream", true},
                     {"service_tier", "priority"}}},
        RequestCase{"MaxTokensPresent",
                    false,
                    false,
                    1,
                    {{"model", "gpt-4.1-nano"}, {"messages", kMessages}, {"max_tokens", 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The checks run in a fixed order: the key first (an empty model with an empty key still reports
// the key), then the model, then the address.
TEST_F(OpenAIClientTest, KeyAndModelErrorsArePostedAndSendNothing) {
    struct Case {
        std::string key;
        std::string model;
        std::string base;
        ErrorValue expected;
    };
    const std::vector<Case> cases = {
        {"", "", "", {"OpenAI", 1, "API key is empty"}},
        {"", "gpt-4.1-nano", "", {"OpenAI", 1, "API key is empty"}},
        {"sk-test", "", "", {"OpenAI", 2, "Model is empty"}},
        {"sk-test", "gpt-4.1-nano", "not a url", {"OpenAI", 3, "Invalid URL"}},
        {"sk-test", "gpt-4.1-nano", "ftp://example.org/v1", {"OpenAI", 3, "Invalid URL"}},
    };
    // A new ChatClient is built for each case because the base address comes from the endpoints
    // given at construction.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.description + " / " + c.base);
        storeKey(c.key);
        selectOpenAI(c.model);
        ProviderEndpoints endpoints = this->endpoints();
        if (!c.base.empty()) {
            endpoints.openAIBaseURL = c.base;
        }
        ChatClient client(defaults_, apiKeys_, transport_, &auth_, endpoints);
        // The streamed and non-streamed paths must fail with the same error.
        for (bool stream : {false, true}) {
            Outcome outcome;
            client.sendToOpenAI("text", std::nullopt, stream, &receiver_, outcome.onDelta(),
                                outcome.onComplete());
            // Known before anything is sent, and still never given inside the call.
            ASSERT_EQ(outcome.completions(), 0u);
            ASSERT_TRUE(outcome.waitForCompletions(1));
            EXPECT_EQ(outcome.result().error(), c.expected);
            // Even an error found before sending is posted to the main thread, not given on the
            // calling path.
            EXPECT_TRUE(outcome.resultOnMain());
            // For these errors the user's text is "Ошибка сервера: " followed by the description.
            EXPECT_EQ(userFacingNetworkErrorText(outcome.result().error()),
                      "Ошибка сервера: " + c.expected.description);
        }
    }
    // A request that does go out arrives alone: none of the above reached the server.
    storeKey("sk-test");
    selectOpenAI();
    Outcome outcome;
    // A null delta callback is accepted for a non-streamed request.
    client_.sendToOpenAI("marker", std::nullopt, false, &receiver_, nullptr, outcome.onComplete());
    ASSERT_TRUE(outcome.waitForCompletions(1));
    // Exactly one recorded request, carrying "marker", proves the ten failed sends above reached
    // nothing.
    ASSERT_EQ(openai_.requestCount(), 1u);
    EXPECT_EQ(bodyOf(openai_.requests()[0])["messages"][0]["content"], "marker");
}

TEST_F(OpenAIClientTest, KeyAndModelAreSentAsStored) {
    // White space around a key is no part of it (a key of spaces is no key); inside it stays.
    std::vector<ChatResult> results;
    // "   " trims to nothing and so counts as no key; " sk  two spaces\n" loses its outer spaces
    // and newline but keeps the two inner spaces.
    for (const std::string key : {"   ", " sk  two spaces\n"}) {
        storeKey(key);
        // The model is not trimmed: " model " is sent with its spaces.
        selectOpenAI(" model ");
        Outcome outcome;
        client_.sendToOpenAI("x", std::nullopt, false, &receiver_, nullptr, outcome.onComplete());
        ASSERT_TRUE(outcome.waitForCompletions(1));
        results.push_back(outcome.result());
    }
    ASSERT_FALSE(results[0].ok());
    EXPECT_EQ(results[0].error().description, "API key is empty");
    // Only the second key got a request out; the all-space key failed before sending.
    ASSERT_EQ(openai_.requestCount(), 1u);
    EXPECT_EQ(openai_.requests()[0].header("Authorization"), "Bearer sk  two spaces");
    EXPECT_EQ(bodyOf(openai_.requests()[0])["model"], " model ");
}

// "Адрес API": a server on the user's own machine takes OpenAI's place, and
// it may need no key; the default address still does.
TEST_F(OpenAIClientTest, AnAddressOfTheUsersOwnTakesOpenAIsPlaceAndNeedsNoKey) {
    // A second loopback server standing in for a server on the user's machine.
    ChatServer local;
    selectOpenAI("llama");
    struct Case {
        const char* name;
        std::string key;
        std::optional<std::string> authorization;  // at the local server
    };
    for (const Case& c :
         {Case{"no key", "", std::nullopt}, Case{"a key", "sk-local", "Bearer sk-local"}}) {
        SCOPED_TRACE(c.name);
        storeKey(c.key);
        // The stored address has outer spaces and a trailing slash; the request must still go to
        // /v1/chat/completions, so the spaces are trimmed and no second slash is added.
        defaults_.setString(settings::openAIBaseURL.name, " " + local.baseURL() + "/v1/ ");
        const std::size_t before = local.requestCount();
        Outcome outcome;
        client_.sendToOpenAI("x", std::nullopt, false, &receiver_, nullptr, outcome.onComplete());
        ASSERT_TRUE(outcome.waitForCompletions(1));
        ASSERT_EQ(local.requestCount(), before + 1);
        EXPECT_EQ(local.requests().back().path, "/v1/chat/completions");
        // With no key no Authorization header is sent at all; with a key it is sent as usual.
        EXPECT_EQ(local.requests().back().header("Authorization"), c.authorization);
    }
    // While the stored address points elsewhere, the default OpenAI server gets nothing.
    EXPECT_EQ(openai_.requestCount(), 0u);

    struct Refused {
        std::string address;
        ErrorValue expected;
    };
    // With an empty key, the OpenAI address typed in the setting still needs a key, while the ftp
    // address reports the invalid address rather than the missing key.
    storeKey("");
    for (const Refused& r :
         {Refused{"https://api.openai.com/v1/", {"OpenAI", 1, "API key is empty"}},
          Refused{"ftp://example.org/v1", {"OpenAI", 3, "Invalid URL"}}}) {
        SCOPED_TRACE(r.address);
        defaults_.setString(settings::openAIBaseURL.name, r.address);
        Outcome outcome;
        client_.sendToOpenAI("x", std::nullopt, false, &receiver_, nullptr, outcome.onComplete());
        ASSERT_TRUE(outcome.waitForCompletions(1));
        EXPECT_EQ(outcome.result().error(), r.expected);
    }
}

// Exactly one of answer and error is set per case; the test reads answer first and the error only
// when it is absent.
struct ResponseCase {
    const char* name;
    ScriptedResponse response;
    std::optional<std::string> answer;  // success with this text
    std::optional<ErrorValue> error;    // or this error
    // The user's text for the error; empty: "Ошибка сервера: " and its description.
    std::string text = {};
    friend void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }
};

class OpenAIResponseCases : public OpenAIClientTest,
                            public ::testing::WithParamInterface<ResponseCase> {};

// An OpenAI-style error body whose message contains the key; the expected description shows it
// replaced by "***".
const char* const kUnauthorized = R"({
    "error": {
        "message": "Incorrect API key provided: sk-test.",
        "type": "invalid_request_error",
        "code": "invalid_api_key"
    }
}
)";

// Each case queues one response and sends one non-streamed request, then checks the result and its
// user-facing text.
TEST_P(OpenAIResponseCases, CompletesOnTheMainThreadWithTheRightResult) {
    const ResponseCase& c = GetParam();
    selectOpenAI();
    openai_.enqueue(c.response);
    Outcome outcome;
    client_.sendToOpenAI("x", std::nullopt, false, &receiver_, nullptr, outcome.onComplete());
    ASSERT_TRUE(outcome.waitForCompletions(1));
    const ChatResult result = outcome.result();
    EXPECT_TRUE(outcome.resultOnMain());
    if (c.answer) {
        // On an unexpected failure the error's description is printed, to show why.
        ASSERT_TRUE(result.ok()) << result.error().description;
        EXPECT_EQ(result.text(), *c.answer);
    } else {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), *c.error);
        EXPECT_EQ(userFacingNetworkErrorText(result.error()),
                  c.text.empty() ? "Ошибка сервера: " + c.error->description : c.text);
    }
}

// The two errors a 200 response can still yield: a body that does not parse, or one that parses
// but lacks the chat-completion shape.
const ErrorValue kNotJSON{"JSON", json_error::notJSON, "The response is not JSON"};
const ErrorValue kNotChatCompletion{"JSON", json_error::notChatCompletion,
                                    "The response is not a chat completion"};

// Only the first choice's content is taken; no choices or a null or missing content is success
// with empty text; an HTTP error uses the server's message with the key masked, otherwise "HTTP "
// and the status; a redirect is not followed; a body that is not UTF-8 falls back to the status.
INSTANTIATE_TEST_SUITE_P(
    Answers, OpenAIResponseCases,
    ::testing::Values(
        ResponseCase{
            "Content",
            ScriptedResponse::body(
                200,
                R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"Готово"}},{"message":{"content":"second"}}],"usage":{}})"),
            "Готово", std::nullopt},
        ResponseCase{"EmptyChoices", ScriptedResponse::body(200, R"({"choices":[]})"), "",
                     std::nullopt},
        ResponseCase{"NullContent",
                     ScriptedResponse::body(200, R"({"choices":[{"message":{"content":null}}]})"),
                     "", std::nullopt},
        ResponseCase{
            "MissingContent",
            ScriptedResponse::body(200, R"({"choices":[{"message":{"role":"assistant"}}]})"), "",
            std::nullopt},
        ResponseCase{"UnauthorizedShowsTheServersMessageWithoutTheKey",
                     ScriptedResponse::body(401, kUnauthorized), std::nullopt,
                     ErrorValue{"HTTP", 401, "Incorrect API key provided: ***."}},
        ResponseCase{"ServerErrorEmpty", ScriptedResponse::body(500, ""), std::nullopt,
                     ErrorValue{"HTTP", 500, "HTTP 500"}},
        ResponseCase{"RedirectIsAnError", ScriptedResponse::body(307, ""), std::nullopt,
                     ErrorValue{"HTTP", 307, "HTTP 307"}},
        ResponseCase{"ErrorBodyNotUtf8",
                     ScriptedResponse::body(502, "bad \xFF gateway", "text/plain"), std::nullopt,
                     ErrorValue{"HTTP", 502, "HTTP 502"}},
        // Never the JSON library's message ("parse error at line 1, column 1: …").
        ResponseCase{"NotJson", ScriptedResponse::body(200, "<html>hello</html>", "text/html"),
                     std::nullopt, kNotJSON, "Ответ сервера не в формате JSON"},
        ResponseCase{"PlainTextIsNotJson",
                     ScriptedResponse::body(200, "Готово, вот ответ", "text/plain"), std::nullopt,
                     kNotJSON, "Ответ сервера не в формате JSON"},
        ResponseCase{"EmptyBodyIsNotJson", ScriptedResponse::body(200, ""), std::nullopt, kNotJSON,
                     "Ответ сервера не в формате JSON"},
        ResponseCase{"NoChoices", ScriptedResponse::body(200, R"({"object":"list"})"), std::nullopt,
                     kNotChatCompletion, "Ответ сервера в незнакомом формате"},
        ResponseCase{"ChoiceWithoutMessage", ScriptedResponse::body(200, R"({"choices":[{}]})"),
                     std::nullopt, kNotChatCompletion, "Ответ сервера в незнакомом формате"},
        ResponseCase{"ContentOfWrongType",
                     ScriptedResponse::body(200, R"({"choices":[{"message":{"content":5}}]})"),
                     std::nullopt, kNotChatCompletion, "Ответ сервера в незнакомом формате"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenAIClientTest, StreamDeliversDeltasOnTheMainThreadThenCompletesOnce) {
    selectOpenAI();
    // Collects the log lines written during the test, to find the metrics line below.
    LogCapture logs;
    // Three deltas 15 ms apart, ending with [DONE], so they arrive as separate events.
    openai_.enqueue(ScriptedResponse::openAIStream({"При", "вет", ", мир"}, true,
                                                   std::chrono::milliseconds(15)));
    Outcome outcome;
    client_.sendToOpenAI("x", std::nullopt, true, &receiver_, outcome.onDelta(),
                         outcome.onComplete());
    ASSERT_TRUE(outcome.waitForCompletions(1));
    // Each delta reaches the callback once, in order, and unjoined.
    EXPECT_THAT(outcome.deltas(), ElementsAre("При", "вет", ", мир"));
    EXPECT_TRUE(outcome.deltasOnMain());
    // No delta may run after the completion has been recorded.
    EXPECT_FALSE(outcome.deltaAfterCompletion());
    ASSERT_TRUE(outcome.result(0).ok());
    // The final text is the deltas joined: "При" + "вет" + ", мир".
    EXPECT_EQ(outcome.result(0).text(), "Привет, мир");
    EXPECT_TRUE(outcome.resultOnMain(0));
    // The metrics are logged after the transfer's end, which would post a second completion.
    ASSERT_TRUE(
        runEventsUntil([&] { return !logs.lines().empty(); }, std::chrono::milliseconds(5000)));
    // One more pass of events, so a second completion posted with the log line would be counted
    // below.
    QCoreApplication::processEvents();
    EXPECT_EQ(outcome.completions(), 1u);
    // Exactly one log line, holding the TCP, TTFB and Transfer metrics.
    EXPECT_THAT(logs.lines(), ElementsAre(AllOf(StartsWith("Сеть: метрики: "), HasSubstr("TCP "),
                                                HasSubstr("TTFB "), HasSubstr("Transfer "))));
}

TEST_F(OpenAIClientTest, StreamPiecesCutAnywhereOverTheWire) {
    selectOpenAI();
    // One event whose content holds a two-byte "ё" and a four-byte emoji, ending with CRLF CRLF.
    const std::string event = R"(data: {"choices":[{"index":0,"delta":{"content":"ёлка 🎄"}}]})"
                              "\r\n\r\n";
    // Two bytes into the four-byte emoji, so a chunk ends mid-character.
    const std::size_t inEmoji = event.find("🎄") + 2;
    // One byte into the two-byte "ё", splitting it across two chunks.
    const std::size_t inYo = event.find("ё") + 1;
    // The chunks also test "data:" without a space, a bare LF with no blank line after it, and
    // "[DONE]" split over two chunks; bytes must be held until a character and a line are whole.
    openai_.enqueue(ScriptedResponse::stream(
        {event.substr(0, inYo), event.substr(inYo, inEmoji - inYo), event.substr(inEmoji),
         "data:{\"choices\":[{\"delta\":{\"content\":\"!\"}}]}\n", "data: [DO", "NE]\n"},
        std::chrono::milliseconds(20)));
    Outcome outcome;
    client_.sendToOpenAI("x", std::nullopt, true, &receiver_, outcome.onDelta(),
                         outcome.onComplete());
    ASSERT_TRUE(outcome.waitForCompletions(1));
    // The split event still gives one delta, not its pieces, and the second event its own.
    EXPECT_THAT(outcome.deltas(), ElementsAre("ёлка 🎄", "!"));
    EXPECT_EQ(outcome.result(0).text(), "ёлка 🎄!");
}

TEST_F(OpenAIClientTest, StreamWithoutDoneCompletesOnceWithTheWholeText) {
    selectOpenAI();
    // Two deltas and no [DONE]: the stream ends only when the server closes the connection.
    openai_.enqueue(
        ScriptedResponse::openAIStream({"a", "b"}, false, std::chrono::milliseconds(5)));
    Outcome outcome;
    client_.sendToOpenAI("x", std::nullopt, true, &receiver_, outcome.onDelta(),
                         outcome.onComplete());
    ASSERT_TRUE(outcome.waitForCompletions(1));
    // The server closes the connection; a second completion would come with it.
    ASSERT_EQ(openai_.requestCount(), 1u);
    ASSERT_TRUE(outcome.result().ok());
    EXPECT_EQ(outcome.result().text(), "ab");
    // A later request gives the close time to be handled; its completion means the events of the
    // first have run by then.
    Outcome marker;
    client_.sendToOpenAI("y", std::nullopt, false, &receiver_, nullptr, marker.onComplete());
    ASSERT_TRUE(marker.waitForCompletions(1));
    QCoreApplication::processEvents();
    // The stream ended by its close still completed only once.
    EXPECT_EQ(outcome.completions(), 1u);
}

TEST_F(OpenAIClientTest, StreamedUnauthorizedReadsTheServersMessage) {
    selectOpenAI();
    ScriptedResponse refused = ScriptedResponse::body(401, kUnauthorized);
    // A chunked 401 to a streamed request: the error body must be read whole rather than parsed as
    // events.
    refused.chunked = true;
    openai_.enqueue(refused);
    Outcome outcome;
    client_.sendToOpenAI("x", std::nullopt, true, &receiver_, outcome.onDelta(),
                         outcome.onComplete());
    ASSERT_TRUE(outcome.waitForCompletions(1));
    // An error answer gives no deltas, only the completion.
    EXPECT_TRUE(outcome.deltas().empty());
    EXPECT_EQ(outcome.result().error(),
              (ErrorValue{"HTTP", 401, "Incorrect API key provided: ***."}));
    EXPECT_EQ(userFacingNetworkErrorText(outcome.result().error()),
              "Ошибка сервера: Incorrect API key provided: ***.");
}

TEST_F(OpenAIClientTest, WarmupSendsOnePingOnlyWhileOpenAIIsUsable) {
    // Hosted service selected (nothing stored), then OpenAI without a key: nothing goes out.
    client_.warmupOpenAI();
    selectOpenAI();
    storeKey("");
    client_.warmupOpenAI();
    storeKey("sk-test");
    defaults_.setString(settings::model.name, "");
    // A key but an empty model: still unusable, so again no ping.
    client_.warmupOpenAI();

    // Restores the model; only this warmup may send.
    selectOpenAI();
    client_.warmupOpenAI();
    ASSERT_TRUE(openai_.waitForRequests(1));
    const RecordedRequest ping = openai_.requests().front();
    // The ping is the smallest request: "ping" as the user's text, one token, and the priority
    // tier.
    EXPECT_EQ(bodyOf(ping), (json{{"model", "gpt-4.1-nano"},
                                  {"messages", {{{"role", "user"}, {"content", "ping"}}}},
                                  {"max_tokens", 1},
                                  {"service_tier", "priority"}}));
    // Warmup never touches either hosted server.
    EXPECT_EQ(madrid_.requestCount() + helsinki_.requestCount(), 0u);
    // One request in total: none of the three earlier calls sent anything.
    EXPECT_EQ(openai_.requestCount(), 1u);
}

TEST_F(OpenAIClientTest, KeyChangedOutsideTheApplicationIsUsedAfterARefresh) {
    selectOpenAI();
    openai_.setDefaultResponse(ScriptedResponse::body(200, R"({"choices":[]})"));
    // The keyring service name of the tests' own, so the other programs in the cases write the
    // same entry.
    const std::string service = testKeyringService();
    struct Case {
        const char* name;
        std::function<void()> change;
        std::optional<std::string> key;  // absent: the request fails for want of a key
    };
    const std::vector<Case> cases = {
        {"AnotherProgramStoresAKey",
         [&] {
             const std::string item = "service '" + service + "' account settings.apiKey";
             // Clears and rewrites the entry through the secret-tool command, outside this
             // process's Keyring objects; the key goes in on standard input.
             const std::string command = "secret-tool clear " + item +
                                         " && printf 'sk-from-cli' | secret-tool store "
                                         "--label=test " +
                                         item;
             ASSERT_EQ(std::system(command.c_str()), 0);
         },
         "sk-from-cli"},
        {"AnotherKeyringStoresAnEmptyKey",
         [&] { ASSERT_TRUE(Keyring(service).store(settings::apiKey, "test", "").ok); },
         std::nullopt},
        {"AnotherKeyringRemovesTheKey",
         [&] { ASSERT_TRUE(Keyring(service).remove(settings::apiKey).ok); }, std::nullopt},
    };
    // Returns the Authorization header the server saw, or nullopt when nothing was sent, in which
    // case the result must be the empty-key error.
    auto send = [this] {
        Outcome outcome;
        const std::size_t before = openai_.requestCount();
        client_.sendToOpenAI("x", std::nullopt, false, &receiver_, nullptr, outcome.onComplete());
        EXPECT_TRUE(outcome.waitForCompletions(1));
        if (openai_.requestCount() == before) {
            EXPECT_EQ(outcome.result().error(), (ErrorValue{"OpenAI", 1, "API key is empty"}));
            return std::optional<std::string>();
        }
        return openai_.requests().back().header("Authorization");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from no stored key, so the one below is written fresh.
        ASSERT_TRUE(keyring_.remove(settings::apiKey).ok);
        // Written through the cache, so the key in memory is "sk-before" before the outside
        // change.
        storeKey("sk-before");
        c.change();
        // The key in memory stays until the application asks for the keyring again.
        EXPECT_EQ(send(), "Bearer sk-before");
        // A request made right after the refresh waits for its read.
        apiKeyCache_.refresh();
        // After the refresh the header carries the key now in the keyring, or no request goes out
        // at all.
        EXPECT_EQ(send(), c.key ? std::optional("Bearer " + *c.key) : std::nullopt);
    }
}

// --- the life of a request: cancellation and the receiver

// The events of an OpenAI stream as separate chunks, for the keep-alive server.
std::vector<std::string> openAIEvents(const std::vector<std::string>& deltas, bool done) {
    std::vector<std::string> events;
    // Reuses the stream's scripted chunks but keeps only their data, without any delays.
    for (const ScriptedChunk& chunk : ScriptedResponse::openAIStream(deltas, done).chunks) {
        events.push_back(chunk.data);
    }
    return events;
}

TEST_F(OpenAIClientTest, CancelClosesTheStreamsConnectionAndNothingRunsAfterIt) {
    KeepAliveServer server;
    // hold keeps the connection open after the one event, so the stream never ends on its own.
    server.enqueue({openAIEvents({"a"}, false), /*hold=*/true});
    selectOpenAI();
    ProviderEndpoints endpoints = this->endpoints();
    // The client is pointed at the keep-alive server instead of the fixture's OpenAI server.
    endpoints.openAIBaseURL = server.baseURL() + "/v1";
    ChatClient client(defaults_, apiKeys_, transport_, &auth_, endpoints);
    Outcome outcome;
    std::shared_ptr<ChatRequest> request = client.sendToOpenAI(
        "x", std::nullopt, true, &receiver_, outcome.onDelta(), outcome.onComplete());
    // Cancels only once the first delta has arrived, in the middle of a live stream.
    ASSERT_TRUE(runEventsUntil([&] { return outcome.deltaCount() == 1; },
                               std::chrono::milliseconds(10000)));
    request->cancel();
    // Cancelling must close the connection to the server.
    EXPECT_TRUE(server.waitForClientCloses(1));
    // A second cancel is exercised after the close; still no completion may follow.
    request->cancel();
    // The handle is dropped, as waitUntilReleased requires of its caller.
    request.reset();
    ASSERT_TRUE(outcome.waitUntilReleased());
    EXPECT_THAT(outcome.deltas(), ElementsAre("a"));
    // A cancelled request never completes, not even with an error.
    EXPECT_EQ(outcome.completions(), 0u);
}

TEST_F(OpenAIClientTest, CancelInsideADeltaDropsEverythingAlreadyQueued) {
    selectOpenAI();
    // One burst: the deltas are queued for the main thread before the first one runs.
    openai_.enqueue(ScriptedResponse::openAIStream(std::vector<std::string>(40, "ы"), true));
    Outcome outcome;
    std::shared_ptr<ChatRequest> request;
    DeltaCallback record = outcome.onDelta();
    request = client_.sendToOpenAI(
        "x", std::nullopt, true, &receiver_,
        [&request, record](const std::string& text) {
            record(text);
            request->cancel();
        },
        outcome.onComplete());
    ASSERT_TRUE(
        runEventsUntil([&] { return outcome.deltaCount() > 0; }, std::chrono::milliseconds(10000)));
    // record holds a callback that shares hold_; dropping it lets waitUntilReleased see the
    // request's own copies go.
    record = nullptr;
    request.reset();
    ASSERT_TRUE(outcome.waitUntilReleased());
    // Only the first delta ran: those already queued were dropped by the cancel.
    EXPECT_EQ(outcome.deltaCount(), 1u);
    EXPECT_EQ(outcome.completions(), 0u);
}

TEST_F(OpenAIClientTest, DestroyedReceiverGetsNothingAndItsStreamStops) {
    KeepAliveServer server;
    server.enqueue({openAIEvents({"a", "b"}, false), /*hold=*/true});
    // The second connection answers the non-streamed case with a whole completion.
    server.enqueue({{R"({"choices":[{"message":{"content":"whole"}}]})"}});
    selectOpenAI();
    struct Case {
        const char* name;
        std::string base;
        bool stream;
    };
    const std::vector<Case> cases = {
        {"Streamed", server.baseURL() + "/v1", true},
        {"NotStreamed", server.baseURL() + "/v1", false},
        {"FailedBeforeSending", "not a url", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProviderEndpoints endpoints = this->endpoints();
        endpoints.openAIBaseURL = c.base;
        ChatClient client(defaults_, apiKeys_, transport_, &auth_, endpoints);
        auto receiver = std::make_unique<QObject>();
        Outcome outcome;
        client.sendToOpenAI("x", std::nullopt, c.stream, receiver.get(), outcome.onDelta(),
                            outcome.onComplete());
        // The receiver is destroyed before any event runs, so every callback meant for it must be
        // skipped.
        receiver.reset();
        ASSERT_TRUE(outcome.waitUntilReleased());
        EXPECT_EQ(outcome.deltaCount(), 0u);
        EXPECT_EQ(outcome.completions(), 0u);
    }
    // The held stream was given up once its receiver was found gone.
    EXPECT_TRUE(server.waitForClientCloses(1));
    // Two connections: the streamed and the non-streamed cases; the invalid address opened none.
    EXPECT_EQ(server.requestConnections().size(), 2u);
}

TEST_F(OpenAIClientTest, RequestWhoseKeyArrivesAfterTheClientIsGoneIsDropped) {
    selectOpenAI();
    Outcome outcome;
    {
        // A client of its own that is destroyed at the end of this block, while the fixture's
        // client lives on.
        ChatClient client(defaults_, apiKeys_, transport_, &auth_, endpoints());
        // The key now waits for this read, which ends after the client is gone.
        apiKeyCache_.refresh();
        client.sendToOpenAI("x", std::nullopt, false, &receiver_, outcome.onDelta(),
                            outcome.onComplete());
    }
    // Waits for the key read to end; a request still waiting would have been sent by then.
    settleKeyReads();
    ASSERT_TRUE(outcome.waitUntilReleased());
    EXPECT_EQ(outcome.completions(), 0u);
    // The request of the destroyed client was neither sent nor completed.
    EXPECT_EQ(openai_.requestCount(), 0u);
}

}  // namespace
