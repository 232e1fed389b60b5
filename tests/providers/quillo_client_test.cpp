// The hosted service path: routing, regions, sign-in, requests, answers and
// every log line, against loopback servers standing in for the two regions.
#include "providers/provider_fixture.h"

#include <gmock/gmock.h>

namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The log lines read here hold the prompt's and the answer's first characters.
class QuilloClientTest : public ProviderTest {
protected:
    void SetUp() override {
        ProviderTest::SetUp();
        // Signs in before each test so requests get past the sign-in step; tests that need another
        // sign-in state call signIn or signOut again over it, and the token text is checked below
        // as the Bearer value.
        auth_.signIn({std::string("id-token-1"), std::nullopt});
    }

    // Held for the whole fixture, so it is in place for every request a test makes; the log lines
    // these tests expect show the opening text of the prompt and of the answer.
    PrivateLogValuesShown shownValues_;
};

// One routing case: the stored switch and region (absent means never written), the region text the
// start line must show, and which loopback server must receive the request.
struct RouteCase {
    const char* name;
    std::optional<bool> quilloEnabled;
    std::optional<std::string> region;
    // The region as the start log line prints it, which is the stored text unchanged rather than
    // the region actually chosen.
    std::string loggedRegion;
    // True only when the request must reach the Helsinki server; every other case expects Madrid.
    bool helsinki;
    // Names the case in test output instead of dumping its fields.
    friend void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }
};

class QuilloRouteCases : public QuilloClientTest,
                         public ::testing::WithParamInterface<RouteCase> {};

// The request goes through sendToOpenAI, yet with the hosted switch on or never written it lands
// on the hosted service; the 500 passed in does not appear in the body, which holds only the
// input.
TEST_P(QuilloRouteCases, ChoosesTheRegionAndSendsOnlyTheInput) {
    const RouteCase& c = GetParam();
    if (c.quilloEnabled) {
        defaults_.setBool(settings::quilloEnabled.name, *c.quilloEnabled);
    }
    if (c.region) {
        defaults_.setString(settings::quilloRegion.name, *c.region);
    }
    // Only the expected server is scripted with an answer, and the request count below checks that
    // no other server was reached.
    ChatServer& chosen = c.helsinki ? helsinki_ : madrid_;
    chosen.setDefaultResponse(ScriptedResponse::body(200, "Ответ", "text/plain"));
    LogCapture logs;
    Outcome outcome;
    // The prompt mixes Cyrillic, an arrow and a newline so both the JSON body and the log excerpt
    // are exercised; the first ten characters are "Исправь ош", cut by characters, not bytes.
    client_.sendToOpenAI("Исправь ошибки ↓\nтекст", 500, false, &receiver_, nullptr,
                         outcome.onComplete());
    ASSERT_TRUE(outcome.waitForCompletions(1));
    ASSERT_TRUE(outcome.result().ok());
    EXPECT_EQ(outcome.result().text(), "Ответ");
    // The completion must run on the main thread, not on the network thread that read the answer.
    EXPECT_TRUE(outcome.resultOnMain());

    ASSERT_EQ(chosen.requestCount(), 1u);
    // Exactly one request over all three servers: nothing goes to the OpenAI server, and no second
    // region is tried.
    EXPECT_EQ(madrid_.requestCount() + helsinki_.requestCount() + openai_.requestCount(), 1u);
    const RecordedRequest request = chosen.requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, c.helsinki ? "/helsinki" : "/madrid");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The token from SetUp is sent as a bearer credential.
    EXPECT_EQ(request.header("Authorization"), "Bearer id-token-1");
    EXPECT_EQ(bodyOf(request), (json{{"input", "Исправь ошибки ↓\nтекст"}}));
    // The token was obtained without forcing a refresh from the sign-in service.
    EXPECT_FALSE(auth_.lastRequestForcedRefresh());
    // Worked numbers: "Ответ" is five Cyrillic letters of two UTF-8 bytes each, hence байт=10 in
    // the status line.
    EXPECT_THAT(logs.lines(), ElementsAre("QuilloAI: старт регион=" + c.loggedRegion +
                                              " поток=false ввод=\"Исправь ош\"",
                                          "QuilloAI: статус ответа=200, байт=10"));
}

// Region rules shown by the cases: only the exact lower-case "helsinki" routes to Helsinki; a
// missing setting, "madrid", "Helsinki" and an empty string all go to Madrid, while the log
// repeats whatever text was stored, empty included.
INSTANTIATE_TEST_SUITE_P(
    Regions, QuilloRouteCases,
    ::testing::Values(RouteCase{"FreshInstallation", std::nullopt, std::nullopt, "madrid", false},
                      RouteCase{"HostedStoredTrue", true, "madrid", "madrid", false},
                      RouteCase{"Helsinki", true, "helsinki", "helsinki", true},
                      RouteCase{"CapitalHelsinkiIsMadrid", std::nullopt, "Helsinki", "Helsinki",
                                false},
                      RouteCase{"EmptyRegionIsMadrid", true, "", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Every sign-in failure ends the request before anything is sent, in whole and streamed modes
// alike, and the error comes from the sign-in step rather than the network.
TEST_F(QuilloClientTest, SignInProblemsEndTheRequestBeforeItIsSent) {
    struct Case {
        const char* name;
        std::optional<TestAuthClient::Answer> user;  // absent: nobody signed in
        ErrorValue expected;
    };
    // No user gives code 1; a token that is absent or empty gives code 2 with the same text; an
    // error from the sign-in service is passed through with its own domain, code and description.
    const std::vector<Case> cases = {
        {"NotSignedIn", std::nullopt, {"Auth", 1, "User not signed in"}},
        {"NoToken",
         TestAuthClient::Answer{std::nullopt, std::nullopt},
         {"Auth", 2, "ID token is empty"}},
        {"EmptyToken",
         TestAuthClient::Answer{std::string(), std::nullopt},
         {"Auth", 2, "ID token is empty"}},
        {"AuthError",
         TestAuthClient::Answer{std::nullopt,
                                ErrorValue{"FIRAuthErrorDomain", 17020, "Network error"}},
         {"FIRAuthErrorDomain", 17020, "Network error"}},
    };
    // The cases run in order on one fixture, each replacing the sign-in state left by the one
    // before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.user) {
            auth_.signIn(*c.user);
        } else {
            auth_.signOut();
        }
        // Both modes run for each sign-in state, so streaming cannot take a path that skips the
        // sign-in check.
        for (bool stream : {false, true}) {
            LogCapture logs;
            Outcome outcome;
            client_.sendToOpenAI("Привет", std::nullopt, stream, &receiver_, outcome.onDelta(),
                                 outcome.onComplete());
            // Even an answer known at once is posted, never given inside the call.
            ASSERT_EQ(outcome.completions(), 0u);
            // The posted completion arrives only once the main thread's events are processed.
            ASSERT_TRUE(outcome.waitForCompletions(1));
            EXPECT_TRUE(outcome.resultOnMain());
            EXPECT_EQ(outcome.result().error(), c.expected);
            // The user sees the failure's own description behind the server-error prefix, whatever
            // the error's domain.
            EXPECT_EQ(userFacingNetworkErrorText(outcome.result().error()),
                      "Ошибка сервера: " + c.expected.description);
            // Only the start line is logged, since the failure comes before any response exists.
            EXPECT_THAT(logs.lines(),
                        ElementsAre("QuilloAI: старт регион=madrid поток=" +
                                    std::string(stream ? "true" : "false") + " ввод=\"Привет\""));
        }
    }
    // A fresh sign-in and one marker request: Madrid then holds exactly that one request, which
    // proves none of the eight failed attempts above reached it.
    auth_.signIn({std::string("id-token-2"), std::nullopt});
    Outcome marker;
    client_.sendToOpenAI("marker", std::nullopt, false, &receiver_, nullptr, marker.onComplete());
    ASSERT_TRUE(marker.waitForCompletions(1));
    ASSERT_EQ(madrid_.requestCount(), 1u);
    EXPECT_EQ(bodyOf(madrid_.requests()[0]), (json{{"input", "marker"}}));
}

// A Madrid address that is empty, lacks a scheme, or uses a non-HTTP scheme is rejected as an
// invalid URL before any token is asked for.
TEST_F(QuilloClientTest, MissingRegionOriginFailsWithoutAskingForAToken) {
    for (const std::string missing : {"", "madrid.example.org", "file:///etc/passwd"}) {
        SCOPED_TRACE(missing);
        ProviderEndpoints endpoints = this->endpoints();
        endpoints.quilloMadridURL = missing;
        // A separate client on the altered endpoints; the fixture's client keeps its working
        // addresses.
        ChatClient client(defaults_, apiKeys_, transport_, &auth_, endpoints);
        LogCapture logs;
        Outcome outcome;
        client.sendToOpenAI("Привет", std::nullopt, true, &receiver_, outcome.onDelta(),
                            outcome.onComplete());
        // Even this immediate failure is delivered later, never inside the call.
        ASSERT_EQ(outcome.completions(), 0u);
        ASSERT_TRUE(outcome.waitForCompletions(1));
        EXPECT_EQ(outcome.result().error(), (ErrorValue{"QuilloAI", 1, "Invalid URL"}));
        EXPECT_THAT(logs.lines(),
                    ElementsAre("QuilloAI: старт регион=madrid поток=true ввод=\"Привет\"",
                                "QuilloAI ошибка: неверный URL"));
    }
    // Zero token requests over all three addresses shows the URL check runs before the sign-in
    // step.
    EXPECT_EQ(auth_.tokenRequests(), 0);
}

// One non-streamed answer case: the scripted response, then either the text or the error expected
// back, and the expected second log line.
struct PlainCase {
    const char* name;
    ScriptedResponse response;
    // Set only for cases that succeed; the test reads error only when this is empty.
    std::optional<std::string> answer;
    std::optional<ErrorValue> error;
    std::string lastLog;
    friend void PrintTo(const PlainCase& c, std::ostream* os) { *os << c.name; }
};

class QuilloPlainCases : public QuilloClientTest,
                         public ::testing::WithParamInterface<PlainCase> {};

// Calls sendToQuillo directly, so routing settings play no part; a successful body is returned as
// it is, never parsed as JSON.
TEST_P(QuilloPlainCases, NonStreamedAnswers) {
    const PlainCase& c = GetParam();
    madrid_.enqueue(c.response);
    LogCapture logs;
    Outcome outcome;
    client_.sendToQuillo("x", false, &receiver_, nullptr, outcome.onComplete());
    ASSERT_TRUE(outcome.waitForCompletions(1));
    if (c.answer) {
        ASSERT_TRUE(outcome.result().ok());
        EXPECT_EQ(outcome.result().text(), *c.answer);
    } else {
        EXPECT_EQ(outcome.result().error(), *c.error);
    }
    // Exactly two log lines: the start line and the one describing how the answer ended.
    ASSERT_EQ(logs.lines().size(), 2u);
    EXPECT_EQ(logs.lines()[1], c.lastLog);
    // A failed answer is an error in the system log; an answer is an ordinary line.
    EXPECT_EQ(logs.levelOf(c.lastLog), c.answer ? LogLevel::info : LogLevel::error);
}

// Worked numbers: "Всё хорошо\n" is nine two-byte Cyrillic letters plus a space and a newline, 20
// bytes; a JSON body comes back as raw text; a 403 body that is not UTF-8 gives "HTTP 403", while
// a 200 body ending in a cut character ("ab\xC3", 3 bytes) is an invalid-response error.
INSTANTIATE_TEST_SUITE_P(
    Bodies, QuilloPlainCases,
    ::testing::Values(
        PlainCase{"Text", ScriptedResponse::body(200, "Всё хорошо\n", "text/plain"), "Всё хорошо\n",
                  std::nullopt, "QuilloAI: статус ответа=200, байт=20"},
        PlainCase{"EmptyBody", ScriptedResponse::body(200, "", "text/plain"), "", std::nullopt,
                  "QuilloAI: статус ответа=200, байт=0"},
        PlainCase{"JsonIsNotParsed", ScriptedResponse::body(200, R"({"output":"x"})"),
                  R"({"output":"x"})", std::nullopt, "QuilloAI: статус ответа=200, байт=14"},
        PlainCase{"Forbidden", ScriptedResponse::body(403, "Доступ запрещён", "text/plain"),
                  std::nullopt, ErrorValue{"HTTP", 403, "Доступ запрещён"},
                  "QuilloAI ошибка сервера: статус=403"},
        PlainCase{"ForbiddenNotUtf8", ScriptedResponse::body(403, "\xFF\xFE", "text/plain"),
                  std::nullopt, ErrorValue{"HTTP", 403, "HTTP 403"},
                  "QuilloAI ошибка сервера: статус=403"},
        PlainCase{"NotUtf8", ScriptedResponse::body(200, "ab\xC3", "text/plain"), std::nullopt,
                  ErrorValue{"QuilloAI", 3, "Invalid response"},
                  "QuilloAI ошибка: неверная кодировка ответа, байт=3"}),
    [](const auto& info) { return std::string(info.param.name); });

// A port from unusedLoopbackPort makes the connection fail; the test expects code -1004, the user
// text "Сервер недоступен", and an error-level log line carrying the transport's description.
TEST_F(QuilloClientTest, NonStreamedTransportErrorIsLogged) {
    ProviderEndpoints endpoints = this->endpoints();
    endpoints.quilloMadridURL = "http://127.0.0.1:" + std::to_string(unusedLoopbackPort());
    ChatClient client(defaults_, apiKeys_, transport_, &auth_, endpoints);
    LogCapture logs;
    Outcome outcome;
    client.sendToQuillo("x", false, &receiver_, nullptr, outcome.onComplete());
    ASSERT_TRUE(outcome.waitForCompletions(1));
    const ErrorValue error = outcome.result().error();
    EXPECT_EQ(error.code, -1004);
    EXPECT_EQ(userFacingNetworkErrorText(error), "Сервер недоступен");
    EXPECT_THAT(logs.lines().back(), "QuilloAI ошибка сети: " + error.description);
    EXPECT_EQ(logs.levelOf(logs.lines().back()), LogLevel::error);
}

// Plain text chunks sent 15 ms apart are delivered one by one: the first delta is the first chunk
// alone, and the result is their joined text.
TEST_F(QuilloClientTest, StreamedPlainChunksArriveAsTheyCome) {
    madrid_.enqueue(ScriptedResponse::stream({"Здравствуйте", ", ", "мир!"},
                                             std::chrono::milliseconds(15), 200, "text/plain"));
    LogCapture logs;
    Outcome outcome;
    client_.sendToQuillo("x", true, &receiver_, outcome.onDelta(), outcome.onComplete());
    ASSERT_TRUE(outcome.waitForCompletions(1));
    EXPECT_EQ(outcome.deltas().front(), "Здравствуйте");
    EXPECT_EQ(outcome.result().text(), "Здравствуйте, мир!");
    // Deltas, like the completion, are handed to the main thread.
    EXPECT_TRUE(outcome.deltasOnMain());
    EXPECT_TRUE(outcome.resultOnMain());
    // In streamed mode the status line has no byte count, and the third line shows the answer's
    // first ten characters, "Здравствуй".
    EXPECT_THAT(logs.lines(), ElementsAre("QuilloAI: старт регион=madrid поток=true ввод=\"x\"",
                                          "QuilloAI: статус ответа=200",
                                          "QuilloAI: начало ответа=\"Здравствуй\""));
}

// With the region set to helsinki, event lines come from the Helsinki server: an empty data line
// yields nothing, "output" and "delta" both carry text, and [DONE] ends the answer.
TEST_F(QuilloClientTest, StreamedEventLinesEndAtDone) {
    defaults_.setString(settings::quilloRegion.name, "helsinki");
    helsinki_.enqueue(
        ScriptedResponse::stream({"data: {\"output\":\"Пер\"}\n\n",
                                  "data: \n\ndata: {\"delta\":\"вый\"}\n\n", "data: [DONE]\n\n"},
                                 std::chrono::milliseconds(10)));
    LogCapture logs;
    Outcome outcome;
    client_.sendToQuillo("x", true, &receiver_, outcome.onDelta(), outcome.onComplete());
    ASSERT_TRUE(outcome.waitForCompletions(1));
    EXPECT_THAT(outcome.deltas(), ElementsAre("Пер", "вый"));
    EXPECT_EQ(outcome.result(0).text(), "Первый");
    EXPECT_THAT(logs.lines(),
                ElementsAre("QuilloAI: старт регион=helsinki поток=true ввод=\"x\"",
                            "QuilloAI: статус ответа=200", "QuilloAI: начало ответа=\"Пер\""));
}

// A 429 answer streamed in two chunks gives no deltas at all; the chunks are joined into the error
// description, so an error body never reaches the receiver as answer text.
TEST_F(QuilloClientTest, StreamedErrorBodyIsTheErrorAndNeverPasted) {
    madrid_.enqueue(ScriptedResponse::stream({"Слишком много ", "запросов"},
                                             std::chrono::milliseconds(5), 429, "text/plain"));
    Outcome outcome;
    client_.sendToQuillo("x", true, &receiver_, outcome.onDelta(), outcome.onComplete());
    ASSERT_TRUE(outcome.waitForCompletions(1));
    EXPECT_THAT(outcome.deltas(), IsEmpty());
    EXPECT_EQ(outcome.result().error(), (ErrorValue{"HTTP", 429, "Слишком много запросов"}));
    EXPECT_EQ(userFacingNetworkErrorText(outcome.result().error()),
              "Ошибка сервера: Слишком много запросов");
}

// A stream closed abruptly after two chunks keeps the deltas already delivered, but the completion
// is an error rather than a shortened answer.
TEST_F(QuilloClientTest, StreamCutMidwayIsLoggedAndSaysTheServerClosedIt) {
    ScriptedResponse cut =
        ScriptedResponse::stream({"Нача", "ло"}, std::chrono::milliseconds(5), 200, "text/plain");
    cut.closeAbruptly = true;
    madrid_.enqueue(cut);
    LogCapture logs;
    Outcome outcome;
    client_.sendToQuillo("x", true, &receiver_, outcome.onDelta(), outcome.onComplete());
    ASSERT_TRUE(outcome.waitForCompletions(1));
    EXPECT_THAT(outcome.deltas(), ElementsAre("Нача", "ло"));
    const ErrorValue error = outcome.result().error();
    EXPECT_EQ(error.code, url_error::serverClosedConnection);
    EXPECT_EQ(userFacingNetworkErrorText(error), "Сервер на этом компьютере закрыл соединение");
    // The last log line puts the transport error's description after the stream-ended prefix.
    EXPECT_EQ(logs.lines().back(), "QuilloAI ошибка: поток завершился: " + error.description);
}

}  // namespace
