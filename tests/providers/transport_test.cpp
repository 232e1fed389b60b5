// Connection failures as the user sees them, the error texts, and the
// deployment data that says where the hosted service lives.
#include "core/deployment_config.h"
#include "providers/keep_alive_server.h"
#include "providers/provider_fixture.h"

#include <curl/curl.h>
#include <gmock/gmock.h>

#include <cerrno>
#include <cstdlib>

namespace {

// Sets (a value) or removes (nothing) environment variables while it lives.
class ScopedEnvironment {
public:
    // Records each variable's current value, or nullopt when it is unset, before applying the new
    // one, so the destructor can put it back; a nullopt in `variables` unsets the variable instead
    // of setting it to an empty string.
    explicit ScopedEnvironment(
        const std::vector<std::pair<std::string, std::optional<std::string>>>& variables) {
        for (const auto& [name, value] : variables) {
            // The getenv result is copied into a std::string straight away, because the pointer it
            // returns may no longer hold the old text once setenv changes the environment.
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name,
                                old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            set(name, value);
        }
    }
    // Restores every saved value in the order it was recorded, unsetting the variables that had no
    // value before.
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            set(name, value);
        }
    }
    // Copying is deleted so that only one object restores the saved values when it goes out of
    // scope.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    // Passes 1 as setenv's overwrite flag, so an existing value is replaced; nullopt removes the
    // variable, which is not the same as an empty value.
    static void set(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    // Each name paired with its value from before this object changed it, or nullopt if it was
    // unset then.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class TransportTest : public ProviderTest {
protected:
    // Runs storeKey before every test body, so each ChatClient that clientFor builds is created
    // after it.
    void SetUp() override { storeKey(); }

    // A client whose OpenAI requests go to `base`, on `transport`.
    ChatClient clientFor(const std::string& base, HttpTransport& transport) {
        // The endpoints are copied after selectOpenAI, and only the OpenAI base URL is replaced;
        // every other endpoint keeps the fixture's value.
        selectOpenAI();
        ProviderEndpoints e = endpoints();
        e.openAIBaseURL = base;
        // The transport is a parameter rather than always transport_, so a test can pass one built
        // with shorter timeouts.
        return ChatClient(defaults_, apiKeys_, transport, &auth_, e);
    }
};

// Two ways of failing to reach a server, each tried whole and streamed, so four requests; both
// ways must produce the same user-facing phrase while keeping different codes.
TEST_F(TransportTest, UnreachableServersReadAsServerUnavailable) {
    struct Case {
        std::string base;
        long code;
    };
    // The port from unusedLoopbackPort has no listener, so the connection is refused (-1004); the
    // reserved .invalid domain never resolves (-1003).
    const std::vector<Case> cases = {
        {"http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/v1", -1004},
        {"https://quillo-test-host.invalid/v1", -1003},
    };
    for (const Case& c : cases) {
        for (bool stream : {false, true}) {
            SCOPED_TRACE(c.base + (stream ? " streamed" : ""));
            ChatClient client = clientFor(c.base, transport_);
            Outcome outcome;
            client.sendToOpenAI("x", std::nullopt, stream, &receiver_, outcome.onDelta(),
                                outcome.onComplete());
            // ASSERT rather than EXPECT, so the result is never read when no completion arrived.
            ASSERT_TRUE(outcome.waitForCompletions(1));
            const ErrorValue error = outcome.result().error();
            EXPECT_EQ(error.domain, kURLErrorDomain);
            EXPECT_EQ(error.code, c.code);
            EXPECT_FALSE(error.description.empty());
            EXPECT_EQ(userFacingNetworkErrorText(error), "Сервер недоступен");
            // Besides the code, the result must be delivered on the main thread in both modes.
            EXPECT_TRUE(outcome.resultOnMain());
        }
    }
}

TEST_F(TransportTest, ServerStallingPastTheIdleTimeoutTimesOut) {
    // The 300 ms value is the idle timeout: the request fails once the server stays silent that
    // long, however long the request has run.
    HttpTransport impatient(
        HttpTransport::Options{std::chrono::milliseconds(300), std::chrono::seconds(5)});
    ChatClient client = clientFor(openai_.baseURL() + "/v1", impatient);

    // The server sends the two chunks and then stalls with the connection open. The deltas already
    // received still reach onDelta before the timeout error, -1001, is reported.
    ScriptedResponse stalled = ScriptedResponse::openAIStream({"a", "b"}, false);
    stalled.stall = true;
    openai_.enqueue(stalled);
    Outcome streamed;
    client.sendToOpenAI("x", std::nullopt, true, &receiver_, streamed.onDelta(),
                        streamed.onComplete());
    ASSERT_TRUE(streamed.waitForCompletions(1));
    EXPECT_THAT(streamed.deltas(), ElementsAre("a", "b"));
    EXPECT_EQ(streamed.result().error().code, -1001);
    EXPECT_EQ(userFacingNetworkErrorText(streamed.result().error()), "Сервер недоступен");

    // Clearing the chunks leaves nothing of the body to send; the whole (non-streamed) request
    // must fail with the same -1001.
    ScriptedResponse silent = ScriptedResponse::body(200, "");
    silent.chunks.clear();
    silent.stall = true;
    openai_.enqueue(silent);
    Outcome whole;
    // No delta callback is passed, because a non-streamed request delivers its text only through
    // the completion.
    client.sendToOpenAI("x", std::nullopt, false, &receiver_, nullptr, whole.onComplete());
    ASSERT_TRUE(whole.waitForCompletions(1));
    EXPECT_EQ(whole.result().error().code, -1001);
}

TEST_F(TransportTest, SlowButSteadyStreamIsNotCutByTheIdleTimeout) {
    // Pauses shorter than the idle timeout, a whole stream longer than it.
    HttpTransport impatient(
        HttpTransport::Options{std::chrono::milliseconds(400), std::chrono::seconds(5)});
    // Six chunks 120 ms apart take about 720 ms in all, longer than the 400 ms idle timeout, yet
    // every gap stays under it; the stream must therefore finish and join all six deltas.
    ChatClient client = clientFor(openai_.baseURL() + "/v1", impatient);
    openai_.enqueue(ScriptedResponse::openAIStream({"1", "2", "3", "4", "5", "6"}, true,
                                                   std::chrono::milliseconds(120)));
    Outcome outcome;
    client.sendToOpenAI("x", std::nullopt, true, &receiver_, outcome.onDelta(),
                        outcome.onComplete());
    ASSERT_TRUE(outcome.waitForCompletions(1));
    ASSERT_TRUE(outcome.result(0).ok());
    EXPECT_EQ(outcome.result(0).text(), "123456");
}

// A server on this machine that breaks a response off: no network lay
// between, so it is never "Нет интернета". libcurl reports a reset as
// CURLE_RECV_ERROR (ECONNRESET), a close before the head as CURLE_GOT_NOTHING,
// a close inside the body as CURLE_PARTIAL_FILE.
TEST_F(TransportTest, ServerOnThisMachineBreakingTheConnectionOffSaysSo) {
    // Both the chunked and the fixed-length responses, and every KeepAliveServer cut below, must
    // end with this one phrase.
    const std::string closed = "Сервер на этом компьютере закрыл соединение";
    // A close inside a chunked body and a close before a Content-Length is reached are different
    // framings that must both count as a server on this machine closing the connection.
    for (bool chunked : {true, false}) {
        SCOPED_TRACE(chunked ? "closed in a chunked body" : "closed short of its length");
        ChatClient client = clientFor(openai_.baseURL() + "/v1", transport_);
        ScriptedResponse cut = ScriptedResponse::openAIStream({"до обрыва"}, false);
        cut.chunked = chunked;
        cut.closeAbruptly = true;
        openai_.enqueue(cut);
        Outcome outcome;
        client.sendToOpenAI("x", std::nullopt, true, &receiver_, outcome.onDelta(),
                            outcome.onComplete());
        ASSERT_TRUE(outcome.waitForCompletions(1));
        // The delta sent before the break still reaches onDelta before the error.
        EXPECT_THAT(outcome.deltas(), ElementsAre("до обрыва"));
        EXPECT_EQ(outcome.result().error().code, url_error::serverClosedConnection);
        EXPECT_EQ(userFacingNetworkErrorText(outcome.result().error()), closed);
    }

    // The same stream data is sent again through KeepAliveServer, which can reset or close the
    // socket at chosen points.
    std::vector<std::string> events;
    for (const ScriptedChunk& chunk : ScriptedResponse::openAIStream({"до обрыва"}, false).chunks) {
        events.push_back(chunk.data);
    }
    using Cut = KeepAliveServer::Cut;
    struct Case {
        const char* name;
        Cut cut;
        std::string host;
    };
    const std::vector<Case> cases = {
        {"reset before the head", Cut::resetBeforeHead, "127.0.0.1"},
        {"reset inside the body", Cut::resetAfterChunks, "127.0.0.1"},
        {"closed before the head", Cut::closeBeforeHead, "127.0.0.1"},
        {"closed inside the body", Cut::closeAfterChunks, "127.0.0.1"},
        {"reset, the host named localhost", Cut::resetBeforeHead, "localhost"},
    };
    for (const Case& c : cases) {
        for (bool stream : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (stream ? ", streamed" : ", whole"));
            KeepAliveServer server;
            server.enqueue({events, false, c.cut});
            const std::string base = "http://" + c.host + ":" + server.baseURL().substr(17);
            ChatClient client = clientFor(base + "/v1", transport_);
            Outcome outcome;
            client.sendToOpenAI("x", std::nullopt, stream, &receiver_, outcome.onDelta(),
                                outcome.onComplete());
            ASSERT_TRUE(outcome.waitForCompletions(1));
            const ErrorValue error = outcome.result().error();
            EXPECT_EQ(error.domain, kURLErrorDomain);
            // On failure the description, which carries libcurl's own text, is printed so it shows
            // which cut produced the wrong code.
            EXPECT_EQ(error.code, url_error::serverClosedConnection) << error.description;
            EXPECT_FALSE(error.description.empty());
            EXPECT_EQ(userFacingNetworkErrorText(error), closed);
        }
    }
}

// Through a proxy on this machine the connection that breaks off is the
// proxy's, while the server named in the URL is elsewhere: a connection lost
// on the way, as before.
TEST_F(TransportTest, ResetByAProxyForAnotherHostStaysNoInternet) {
    // The proxy accepts the request and resets the connection before sending any response head.
    KeepAliveServer proxy;
    proxy.enqueue({{}, false, KeepAliveServer::Cut::resetBeforeHead});
    // no_proxy and NO_PROXY are unset in both spellings, so neither can exclude the target host
    // from going through the proxy.
    ScopedEnvironment environment(
        {{"http_proxy", proxy.baseURL()}, {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}});
    HttpRequest request;
    // The host is never resolved by the client here; only the proxy's address is contacted, so the
    // error comes from the proxy.
    request.url = "http://quillo-test-host.invalid/v1/chat/completions";
    request.carriesCredentials = false;  // else refused before the proxy is asked
    // The completion callback may run on a thread other than the test's, so `response` is only
    // touched under this mutex.
    std::mutex mutex;
    std::optional<HttpResponse> response;
    auto task = transport_.send(request, [&](const HttpResponse& r) {
        std::lock_guard lock(mutex);
        response = r;
    });
    // Pumps events until the callback has stored a response; ASSERT stops the test if that never
    // happens.
    ASSERT_TRUE(runEventsUntil([&] {
        std::lock_guard lock(mutex);
        return response.has_value();
    }));
    // This confirms that the request really reached the proxy, so the reset came from it and not
    // from an earlier failure.
    EXPECT_TRUE(proxy.waitForRequests(1));
    std::lock_guard lock(mutex);
    ASSERT_TRUE(response->error.has_value());
    // Although the peer that reset is on this machine, the URL's host is not, so the code must be
    // networkConnectionLost rather than serverClosedConnection.
    EXPECT_EQ(response->error->code, url_error::networkConnectionLost)
        << response->error->description;
    EXPECT_EQ(userFacingNetworkErrorText(*response->error), "Нет интернета");
}

TEST_F(TransportTest, WarmUpAndStreamsShareOneConnection) {
    KeepAliveServer server;
    // Three responses are queued in order: a plain JSON reply for the non-streamed warm-up, then
    // one stream for each of the two answers.
    server.enqueue({{R"({"choices":[]})"}});
    for (const char* answer : {"один", "два"}) {
        std::vector<std::string> events;
        for (const ScriptedChunk& chunk : ScriptedResponse::openAIStream({answer}).chunks) {
            events.push_back(chunk.data);
        }
        server.enqueue({events});
    }
    ChatClient client = clientFor(server.baseURL() + "/v1", transport_);
    LogCapture logs;
    Outcome warm;
    // The warm-up is sent whole, with no delta callback, before any stream.
    client.sendToOpenAI("ping", 1, false, &receiver_, nullptr, warm.onComplete());
    ASSERT_TRUE(warm.waitForCompletions(1));
    ASSERT_TRUE(warm.result().ok());
    // Each pass waits until the i-th metrics line is logged before starting the next request;
    // without that wait, the next request could start before the connection returns to the pool
    // and could open a second connection.
    for (std::size_t i = 1; i <= 2; ++i) {
        Outcome streamed;
        client.sendToOpenAI("x", std::nullopt, true, &receiver_, streamed.onDelta(),
                            streamed.onComplete());
        ASSERT_TRUE(streamed.waitForCompletions(1));
        EXPECT_TRUE(streamed.result().ok());
        // The transfer is over, its connection back in the pool, once its metrics are logged.
        ASSERT_TRUE(runEventsUntil([&] { return logs.lines().size() == i; },
                                   std::chrono::milliseconds(10000)));
    }
    // Exactly one accepted connection, and all three requests recorded on connection 1, prove that
    // the warm-up and both streams reused it.
    EXPECT_EQ(server.connectionsAccepted(), 1);
    EXPECT_THAT(server.requestConnections(), ElementsAre(1, 1, 1));
    // A reused connection has no lookup or connect phase to report.
    EXPECT_THAT(logs.lines(), Each(StartsWith("Сеть: метрики: Request ")));
}

TEST_F(TransportTest, CancellingATaskEndsItOnce) {
    // The server sends the chunk for "a" and then stalls, so the transfer stays open until it is
    // cancelled.
    ScriptedResponse stalled = ScriptedResponse::openAIStream({"a"}, false);
    stalled.stall = true;
    openai_.enqueue(stalled);

    // Callbacks may arrive on the transport's thread while the test reads these fields, so every
    // access holds `mutex`.
    struct Recorder : StreamDelegate {
        std::mutex mutex;
        std::vector<std::optional<ErrorValue>> ends;
        std::string data;
        // The status code is not needed; only the data and the endings are checked.
        void didReceiveResponse(long) override {}
        void didReceiveData(const char* d, std::size_t n) override {
            std::lock_guard lock(mutex);
            data.append(d, n);
        }
        void didComplete(const std::optional<ErrorValue>& e) override {
            std::lock_guard lock(mutex);
            ends.push_back(e);
        }
    };
    auto recorder = std::make_shared<Recorder>();
    HttpRequest request;
    request.url = openai_.baseURL() + "/v1/chat/completions";
    auto task = transport_.stream(request, recorder);
    // Waits until the chunk has arrived, so the cancel hits a transfer that is already in progress
    // rather than one still connecting.
    ASSERT_TRUE(runEventsUntil([&] {
        std::lock_guard lock(recorder->mutex);
        return recorder->data.find("\"a\"") != std::string::npos;
    }));
    // The second cancel is deliberate: repeating it must not produce a second ending.
    task->cancel();
    task->cancel();
    ASSERT_TRUE(runEventsUntil([&] {
        std::lock_guard lock(recorder->mutex);
        return !recorder->ends.empty();
    }));
    std::lock_guard lock(recorder->mutex);
    // Exactly one ending, with code -999 and the description "cancelled".
    ASSERT_EQ(recorder->ends.size(), 1u);
    EXPECT_EQ(*recorder->ends[0], (ErrorValue{kURLErrorDomain, -999, "cancelled"}));
}

// CURLE_COULDNT_CONNECT maps to -1009 or -1004 depending on the errno. Reset, partial body and
// empty reply all give -1005 here. The function receives no host, so the serverClosedConnection
// code in the tests above cannot come from it alone.
TEST(UrlErrors, EveryFailureOfLibcurlHasItsCode) {
    struct Case {
        CURLcode curl;
        long osErrno;
        long expected;
    };
    const std::vector<Case> cases = {
        {CURLE_COULDNT_CONNECT, ENETUNREACH, -1009},
        {CURLE_COULDNT_CONNECT, ECONNREFUSED, -1004},
        {CURLE_RECV_ERROR, ECONNRESET, -1005},
        {CURLE_PARTIAL_FILE, 0, -1005},
        {CURLE_GOT_NOTHING, 0, -1005},
        {CURLE_COULDNT_RESOLVE_HOST, 0, -1003},
        {CURLE_COULDNT_RESOLVE_PROXY, 0, -1006},
        {CURLE_OPERATION_TIMEDOUT, 0, -1001},
        {CURLE_ABORTED_BY_CALLBACK, 0, -999},
        {CURLE_PEER_FAILED_VERIFICATION, 0, -1200},
        {CURLE_SSL_CONNECT_ERROR, 0, -1200},
        {CURLE_SSL_CACERT_BADFILE, 0, -1200},
        {CURLE_WEIRD_SERVER_REPLY, 0, -1011},
        {CURLE_BAD_CONTENT_ENCODING, 0, -1011},
        {CURLE_URL_MALFORMAT, 0, -1000},
        {CURLE_OUT_OF_MEMORY, 0, -1},
    };
    for (const Case& c : cases) {
        // An empty description is passed, yet the result must not be empty, so the function
        // supplies its own text when given none.
        const ErrorValue error = urlErrorFromCurl(c.curl, c.osErrno, "");
        EXPECT_EQ(error.domain, kURLErrorDomain);
        // curl_easy_strerror names the libcurl code of a failing case in the output.
        EXPECT_EQ(error.code, c.expected) << curl_easy_strerror(c.curl);
        EXPECT_FALSE(error.description.empty());
    }
    // A non-empty description is kept exactly as given.
    EXPECT_EQ(urlErrorFromCurl(CURLE_COULDNT_RESOLVE_HOST, 0, "Could not resolve host: x.invalid")
                  .description,
              "Could not resolve host: x.invalid");
}

// Codes -1009 and -1005 map to "Нет интернета". -1003, -1004, -1006 and -1001 map to "Сервер
// недоступен". Anything without its own phrase gets "Ошибка сервера: " followed by the
// description.
TEST(ErrorTexts, ConnectionProblemsGetShortPhrasesEverythingElseTheDescription) {
    struct Case {
        ErrorValue error;
        std::string text;
    };
    // The HTTP case with code -1009 shows the domain is checked before the code. JSON codes 1 and
    // 2 have their own phrases while 316 falls back. The keyring text is returned without the
    // prefix. In the control-character case, ESC, BEL, CR and the two-byte C1 character are
    // dropped while "[2J" and the LF remain.
    const std::vector<Case> cases = {
        {{kURLErrorDomain, -1009, "offline"}, "Нет интернета"},
        {{kURLErrorDomain, -1005, "lost"}, "Нет интернета"},
        {{kURLErrorDomain, -3002, "Recv failure: Connection reset by peer"},
         "Сервер на этом компьютере закрыл соединение"},
        {{kURLErrorDomain, -1003, "no host"}, "Сервер недоступен"},
        {{kURLErrorDomain, -1004, "refused"}, "Сервер недоступен"},
        {{kURLErrorDomain, -1006, "dns"}, "Сервер недоступен"},
        {{kURLErrorDomain, -1001, "timed out"}, "Сервер недоступен"},
        {{kURLErrorDomain, -999, "cancelled"}, "Ошибка сервера: cancelled"},
        {{kURLErrorDomain, -1200, "SSL certificate problem"},
         "Ошибка сервера: SSL certificate problem"},
        {{kURLErrorDomain, -1011, "bad reply"}, "Ошибка сервера: bad reply"},
        {{"HTTP", -1009, "not a URL error"}, "Ошибка сервера: not a URL error"},
        {{"OpenAI", 4, "Empty response"}, "Ошибка сервера: Empty response"},
        {{"QuilloAI", 2, "Empty response"}, "Ошибка сервера: Empty response"},
        {{"HTTP", 500, ""}, "Ошибка сервера: "},
        {{"HTTP", 401, "{\n  \"error\": 1\n}"}, "Ошибка сервера: {\n  \"error\": 1\n}"},
        // A server's message is pasted like an answer: as text.
        {{"HTTP", 500, "Сбой\x1b[2J\x07\r\nтут\xC2\x9B"}, "Ошибка сервера: Сбой[2J\nтут"},
        {{"JSON", 1, "The response is not JSON"}, "Ответ сервера не в формате JSON"},
        {{"JSON", 2, "The response is not a chat completion"},
         "Ответ сервера в незнакомом формате"},
        {{"JSON", 316, "[json.exception.type_error.316] invalid UTF-8 byte"},
         "Ошибка сервера: [json.exception.type_error.316] invalid UTF-8 byte"},
        {{kURLErrorDomain, -3001, "deadline"}, "Сервер отвечает слишком долго"},
        {{kURLErrorDomain, -1103, "too large"}, "Ответ сервера слишком большой"},
        {{kURLErrorDomain, -1022, "plain http"},
         "Ключ не отправлен: адрес сервера без шифрования (http)"},
        {{"Keyring", 1, "Связка ключей недоступна: no Secret Service"},
         "Связка ключей недоступна: no Secret Service"},
    };
    for (const Case& c : cases) {
        // The domain and code are streamed into the failure message to identify which case failed.
        EXPECT_EQ(userFacingNetworkErrorText(c.error), c.text) << c.error.domain << c.error.code;
    }
}

TEST(DeploymentConfigTest, UserFileAndEnvironmentOverrideTheInstalledFile) {
    TempDir dir;
    // Files are read in list order, and a later file overrides an earlier one only for the keys it
    // supplies with a usable value.
    writeFile(
        dir / "installed.json",
        R"({"quilloMadridURL":"https://madrid.installed","quilloHelsinkiURL":"https://helsinki.installed",
                  "firebaseProjectID":"proj","googleClientID":""})");
    writeFile(dir / "user.json",
              R"({"quilloHelsinkiURL":"https://helsinki.user","firebaseProjectID":"",
                                    "googleClientID":7})");
    writeFile(dir / "broken.json", "{not json");
    std::map<std::string, std::string> environment;
    // Names missing from the map yield an empty string, and the config reads the environment only
    // through this lambda, so the real process environment is never touched.
    auto lookup = [&environment](const char* name) {
        const auto it = environment.find(name);
        return it != environment.end() ? it->second : std::string();
    };
    const std::vector<std::filesystem::path> files = {dir / "installed.json", dir / "missing.json",
                                                      dir / "broken.json", dir / "user.json"};
    LogCapture logs;
    DeploymentConfig config = DeploymentConfig::load(files, lookup);
    // The user file's empty firebaseProjectID leaves "proj" in place, and its numeric
    // googleClientID 7 does not become "7", so the installed empty string remains.
    EXPECT_EQ(config.value(DeploymentConfig::quilloMadridURL), "https://madrid.installed");
    EXPECT_EQ(config.value(DeploymentConfig::quilloHelsinkiURL), "https://helsinki.user");
    EXPECT_EQ(config.value(DeploymentConfig::firebaseProjectID), "proj");
    EXPECT_EQ(config.value(DeploymentConfig::googleClientID), "");
    // Exactly one log line, naming broken.json; the missing file is skipped without logging
    // anything.
    EXPECT_THAT(logs.lines(), ElementsAre(HasSubstr("broken.json")));

    environment["QUILLOAI_MADRID_URL"] = "http://127.0.0.1:1/madrid";
    // The environment is read only at load time, so the config is loaded again after the map
    // changes; the variable then overrides every file.
    config = DeploymentConfig::load(files, lookup);
    EXPECT_EQ(config.value(DeploymentConfig::quilloMadridURL), "http://127.0.0.1:1/madrid");
    // fromDeployment carries the overridden URL through to the provider endpoints.
    EXPECT_EQ(ProviderEndpoints::fromDeployment(config).quilloMadridURL,
              "http://127.0.0.1:1/madrid");
}

}  // namespace
