// The stream delegates fed chunk by chunk with exact boundaries, and the
// payload readers they use.
#include "providers/event_lines.h"
#include "providers/stream_delegates.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// What a delegate handed to the main thread, in order: "delta:<text>",
// "ok:<text>" or "error:<domain>:<code>:<description>".
struct Events {
    // Events in arrival order, formatted as text so one vector comparison checks both content and
    // order.
    std::vector<std::string> list;
    // Runs posted work at once, so each event lands in the list as soon as the delegate posts it.
    MainThreadPost post() {
        return [this](std::function<void()> work) { work(); };
    }
    DeltaCallback onDelta() {
        return [this](const std::string& text) { list.push_back("delta:" + text); };
    }
    CompletionCallback onComplete() {
        return [this](const ChatResult& r) {
            list.push_back(r.ok()
                               ? "ok:" + r.text()
                               : "error:" + r.error().domain + ":" +
                                     std::to_string(r.error().code) + ":" + r.error().description);
        };
    }
};

// Builds one chat-completion event line from a content string; nlohmann escapes the text, so
// quotes, newlines and non-ASCII pass through intact.
std::string contentEvent(const std::string& text) {
    return "data: " +
           nlohmann::json{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}.dump() +
           "\n\n";
}

// Feeds `chunks` to a fresh delegate of type D, then ends the transfer.
template <typename D, typename... Extra>
std::vector<std::string> run(const std::vector<std::string>& chunks, long status = 200,
                             std::optional<ErrorValue> error = std::nullopt, Extra... extra) {
    Events events;
    // Extra constructor arguments sit between the callbacks and the post function, where
    // QuilloStreamDelegate takes its URL.
    auto delegate =
        std::make_shared<D>(events.onDelta(), events.onComplete(), extra..., events.post());
    // The status comes first, as a transport reports it before any body; the optional error then
    // ends the transfer as a transport failure.
    delegate->didReceiveResponse(status);
    for (const std::string& chunk : chunks) {
        delegate->didReceiveData(chunk.data(), chunk.size());
    }
    delegate->didComplete(error);
    return events.list;
}

// A chunk list, a status and the exact event list expected.
struct StreamCase {
    const char* name;
    std::vector<std::string> chunks;
    long status;
    std::vector<std::string> expected;
    friend void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }
};

class ChatStreamCases : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ChatStreamCases, DeliversDeltasAndCompletions) {
    const StreamCase& c = GetParam();
    EXPECT_EQ(run<ChatCompletionStreamDelegate>(c.chunks, c.status), c.expected);
}

const std::string kRoleOnly =
    R"(data: {"id":"c1","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{"role":"assistant"},"finish_reason":null}]})"
    "\n\n";
const std::string kUsage = R"(data: {"id":"c1","choices":[],"usage":{"prompt_tokens":3}})"
                           "\n\n";

// Rules shown by the cases: a line may be cut anywhere across chunks; "data:" with or without a
// space and CRLF endings both work; role-only and usage events give no text; [DONE] ends the
// answer and later lines are ignored; a last line without a newline is never read; on an error
// status the JSON message or raw body is the error, yet content streamed before it is still
// delivered.
INSTANTIATE_TEST_SUITE_P(
    Streams, ChatStreamCases,
    ::testing::Values(
        StreamCase{
            "LineSplitAcrossChunks",
            {"data: {\"choices\":[{\"delta\":{\"cont", "ent\":\"Hi\"}}]}\n\n", "data: [DONE]\n"},
            200,
            {"delta:Hi", "ok:Hi"}},
        StreamCase{"WithAndWithoutSpaceAfterDataAndCrLf",
                   {"data:{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n",
                    "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\r\n\r\n",
                    "data: \t{\"choices\":[{\"delta\":{\"content\":\"c\"}}]}  \n"},
                   200,
                   {"delta:a", "delta:b", "delta:c", "ok:abc"}},
        StreamCase{"RoleOnlyFirstEventAndUsageRecordGiveNothing",
                   {kRoleOnly, contentEvent("Привет"), kUsage, "data: [DONE]\n\n"},
                   200,
                   {"delta:Привет", "ok:Привет"}},
        StreamCase{"DoneEndsTheAnswerAndEverythingAfterItIsIgnored",
                   {contentEvent("x") + "data: [DONE]\n" + contentEvent("lost") + "data: par",
                    "tial\n" + contentEvent("later chunk") + "data: [DONE]\n"},
                   200,
                   {"delta:x", "ok:x"}},
        StreamCase{"NoDoneCompletesOnceWithTheWholeText",
                   {contentEvent("one "), contentEvent("two")},
                   200,
                   {"delta:one ", "delta:two", "ok:one two"}},
        StreamCase{"ContentContainingDataColonIsKept",
                   {contentEvent("data: x\ndata:")},
                   200,
                   {"delta:data: x\ndata:", "ok:data: x\ndata:"}},
        StreamCase{
            "CommentsOtherFieldsAndNonJsonAreSkipped",
            {": keep-alive\nevent: message\nid: 7\ndata: not json\ndata:\n", contentEvent("ok")},
            200,
            {"delta:ok", "ok:ok"}},
        StreamCase{"UnterminatedLastLineIsNeverProcessed",
                   {contentEvent("a"), "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}"},
                   200,
                   {"delta:a", "ok:a"}},
        StreamCase{"ErrorStatusWithJsonBodyReadsHttpAndStatus",
                   {R"({"error":{"message":"Incorrect API key","code":"invalid_api_key"}})"},
                   401,
                   {"error:HTTP:401:Incorrect API key"}},
        StreamCase{"RedirectIsAnErrorNotAnEmptyAnswer", {"Moved"}, 302, {"error:HTTP:302:Moved"}},
        StreamCase{"ErrorStatusCarriesTheStreamedText",
                   {contentEvent("partial")},
                   500,
                   {"delta:partial", "error:HTTP:500:partial"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChatStreamDelegate, MultiByteCharacterSplitAcrossChunksIsKept) {
    // Every cut point inside the event, including those between the bytes of the two-, three- and
    // four-byte characters, must give the same single delta.
    const std::string event = contentEvent("Ж€😀");
    // Every cut inside the event, including inside each multi-byte character.
    for (std::size_t cut = 1; cut < event.size(); ++cut) {
        const auto events =
            run<ChatCompletionStreamDelegate>({event.substr(0, cut), event.substr(cut)});
        EXPECT_THAT(events, ElementsAre("delta:Ж€😀", "ok:Ж€😀")) << "cut at " << cut;
    }
}

// The whole stream sent one byte per chunk still yields three deltas and the joined text.
TEST(ChatStreamDelegate, EveryByteAloneStillDecodesTheWholeStream) {
    std::string body = kRoleOnly;
    for (const char* piece : {"Съешь ", "же ещё ", "этих 🥐"}) {
        body += contentEvent(piece);
    }
    body += kUsage + "data: [DONE]\n\n";
    std::vector<std::string> bytes;
    for (char c : body) {
        bytes.emplace_back(1, c);
    }
    EXPECT_THAT(run<ChatCompletionStreamDelegate>(bytes),
                ElementsAre("delta:Съешь ", "delta:же ещё ", "delta:этих 🥐",
                            "ok:Съешь же ещё этих 🥐"));
}

// A transport error after content becomes the completion's error with domain, code and description
// untouched; the delta already sent stays.
TEST(ChatStreamDelegate, TransportErrorReachesTheCompletionUnchanged) {
    const ErrorValue lost{kURLErrorDomain, -1005, "transfer closed with outstanding read data"};
    EXPECT_THAT(run<ChatCompletionStreamDelegate>({contentEvent("a")}, 200, lost),
                ElementsAre("delta:a",
                            "error:NSURLErrorDomain:-1005:transfer closed with "
                            "outstanding read data"));
}

// Once [DONE] has been read, a clean end, a lost connection and a cancellation all give the same
// success, for both delegates.
TEST(StreamDelegates, HowTheTransferEndsAfterTheEndMarkerChangesNothing) {
    const ErrorValue lost{kURLErrorDomain, -1005, "the network connection was lost"};
    const ErrorValue cancelled{kURLErrorDomain, -999, "cancelled"};
    for (const std::optional<ErrorValue>& end :
         {std::optional<ErrorValue>(), std::optional(lost), std::optional(cancelled)}) {
        SCOPED_TRACE(end ? end->description : "clean end");
        EXPECT_THAT(
            run<ChatCompletionStreamDelegate>({contentEvent("a"), "data: [DONE]\n\n"}, 200, end),
            ElementsAre("delta:a", "ok:a"));
        // The hosted delegate also logs its status and answer-start lines exactly once per run,
        // whatever the ending.
        PrivateLogValuesShown shown;
        LogCapture logs;
        EXPECT_THAT(run<QuilloStreamDelegate>({"data: {\"output\":\"b\"}\n", "data: [DONE]\n"}, 200,
                                              end, std::string("http://h")),
                    ElementsAre("delta:b", "ok:b"));
        EXPECT_THAT(logs.lines(),
                    ElementsAre("QuilloAI: статус ответа=200", "QuilloAI: начало ответа=\"b\""));
    }
}

// Posted work is collected and run only after didComplete, as a busy main thread would; each delta
// must still show its own chunk, not the delegate's later state.
TEST(ChatStreamDelegate, EachPostCarriesItsOwnCopyOfTheText) {
    std::vector<std::function<void()>> posted;
    std::vector<std::string> seen;
    ChatCompletionStreamDelegate delegate(
        [&](const std::string& t) { seen.push_back("delta:" + t); },
        [&](const ChatResult& r) { seen.push_back("ok:" + r.text()); },
        [&](std::function<void()> work) { posted.push_back(std::move(work)); });
    for (const char* t : {"a", "b", "c"}) {
        const std::string chunk = contentEvent(t);
        delegate.didReceiveData(chunk.data(), chunk.size());
    }
    delegate.didComplete(std::nullopt);
    // Run later, after the delegate moved on, as the main thread would.
    for (auto& work : posted) {
        work();
    }
    EXPECT_THAT(seen, ElementsAre("delta:a", "delta:b", "delta:c", "ok:abc"));
}

// Worked numbers, each interval divided by 1000 and rounded down: DNS 2400 gives 2, TCP 3900 -
// 2400 = 1500 gives 1, TLS 45000 - 3900 gives 41, Request 500 gives 0, TTFB 245999 - 45100 gives
// 200, Transfer 1246000 - 245999 gives 1000.
TEST(ChatStreamDelegate, MetricsLineListsTheKnownIntervals) {
    TransferMetrics fresh;
    fresh.nameLookupEnd = 2'400;
    fresh.connectEnd = 3'900;
    fresh.secureConnectEnd = 45'000;
    fresh.requestStart = 45'100;
    fresh.requestEnd = 45'600;
    fresh.responseStart = 245'999;
    fresh.responseEnd = 1'246'000;
    EXPECT_EQ(ChatCompletionStreamDelegate::metricsItems(fresh),
              "DNS 2мс, TCP 1мс, TLS 41мс, Request 0мс, TTFB 200мс, Transfer 1000мс");

    // On a reused connection the DNS, TCP and TLS items are left out; TTFB 30100 - 100 = 30000
    // gives 30, showing it is measured from requestStart.
    TransferMetrics reused;
    reused.reusedConnection = true;
    reused.requestStart = 100;
    reused.requestEnd = 1'200;
    reused.responseStart = 30'100;
    reused.responseEnd = 90'100;
    EXPECT_EQ(ChatCompletionStreamDelegate::metricsItems(reused),
              "Request 1мс, TTFB 30мс, Transfer 60мс");
    // All-zero metrics give an empty item list.
    EXPECT_EQ(ChatCompletionStreamDelegate::metricsItems(TransferMetrics{}), "");

    LogCapture logs;
    Events events;
    ChatCompletionStreamDelegate delegate(events.onDelta(), events.onComplete(), events.post());
    // Empty metrics log nothing, so only the second call writes a line.
    delegate.didFinishCollectingMetrics(TransferMetrics{});
    delegate.didFinishCollectingMetrics(reused);
    EXPECT_THAT(logs.lines(), ElementsAre("Сеть: метрики: Request 1мс, TTFB 30мс, Transfer 60мс"));
}

// --- hosted service

std::vector<std::string> runQuillo(const std::vector<std::string>& chunks, long status = 200) {
    return run<QuilloStreamDelegate>(chunks, status, std::nullopt, std::string("http://h"));
}

// Without event lines, each plain chunk is a delta as received, newlines included; the log records
// the status and the answer's first ten characters.
TEST(QuilloStreamDelegate, PlainChunksAreAnswerTextAsTheyCome) {
    PrivateLogValuesShown shown;
    LogCapture logs;
    EXPECT_THAT(runQuillo({"Здравствуйте, мир", "! Как", "\nдела?"}),
                ElementsAre("delta:Здравствуйте, мир", "delta:! Как", "delta:\nдела?",
                            "ok:Здравствуйте, мир! Как\nдела?"));
    EXPECT_THAT(logs.lines(), ElementsAre("QuilloAI: статус ответа=200",
                                          "QuilloAI: начало ответа=\"Здравствуй\""));
}

// Event payload rules: a non-string text member and a non-JSON payload are kept raw, an empty data
// line gives nothing, data wins over delta in the same object, and [DONE] stops before the late
// output.
TEST(QuilloStreamDelegate, EventLinesFollowThePayloadRules) {
    PrivateLogValuesShown shown;
    LogCapture logs;
    EXPECT_THAT(runQuillo({"data: {\"output\":\"Hel\"}\n", "data: {\"text\":7}\ndata: \n",
                           "data: plain words\ndata: {\"delta\":\"!\",\"data\":\"d\"}\n",
                           "data: [DONE]\ndata: {\"output\":\"late\"}\n"}),
                ElementsAre("delta:Hel", "delta:{\"text\":7}", "delta:plain words", "delta:d",
                            "ok:Hel{\"text\":7}plain wordsd"));
    EXPECT_THAT(logs.lines(),
                ElementsAre("QuilloAI: статус ответа=200", "QuilloAI: начало ответа=\"Hel\""));
}

// How a hosted response is read is decided once, from the Content-Type or the
// start of the first line, never from where TCP happened to cut the body:
// each body gives the same answer delivered whole and byte by byte.
struct HostedModeCase {
    const char* name;
    std::string contentType;
    std::string body;
    std::string answer;
    friend void PrintTo(const HostedModeCase& c, std::ostream* os) { *os << c.name; }
};

class HostedModeCases : public ::testing::TestWithParam<HostedModeCase> {};

// Sets the content type before the status, then feeds the chunks and ends the transfer without
// error.
std::vector<std::string> runHosted(const std::string& contentType,
                                   const std::vector<std::string>& chunks) {
    Events events;
    QuilloStreamDelegate delegate(events.onDelta(), events.onComplete(), "http://h", events.post());
    delegate.didReceiveContentType(contentType);
    delegate.didReceiveResponse(200);
    for (const std::string& chunk : chunks) {
        delegate.didReceiveData(chunk.data(), chunk.size());
    }
    delegate.didComplete(std::nullopt);
    return events.list;
}

// Only the final ok event is compared, because the number of deltas depends on the chunking while
// the answer must not.
TEST_P(HostedModeCases, SameAnswerWholeAndByteByByte) {
    const HostedModeCase& c = GetParam();
    std::vector<std::string> bytes;
    for (char b : c.body) {
        bytes.emplace_back(1, b);
    }
    const std::vector<std::string> whole = runHosted(c.contentType, {c.body});
    const std::vector<std::string> split = runHosted(c.contentType, bytes);
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(whole.back(), "ok:" + c.answer);
    ASSERT_FALSE(split.empty());
    EXPECT_EQ(split.back(), "ok:" + c.answer);
}

// A text/plain type forces plain text even with data: inside; with no type, a first line starting
// with a data field or a comment means event lines; text/event-stream means event lines whatever
// the first line; a body starting with a newline, shorter than "data", or without any line break
// stays plain.
INSTANTIATE_TEST_SUITE_P(
    Bodies, HostedModeCases,
    ::testing::Values(
        HostedModeCase{"PlainTextWithDataColonInside", "text/plain",
                       "metadata: none\nОтвет: see data: below\n",
                       "metadata: none\nОтвет: see data: below\n"},
        HostedModeCase{"KeepAliveCommentFirst", "", ": keep-alive\n\ndata: {\"output\":\"Да\"}\n\n",
                       "Да"},
        HostedModeCase{"EventLinesWithoutContentType", "",
                       "data: {\"output\":\"a\"}\n\ndata: {\"delta\":\"b\"}\n\ndata: [DONE]\n\n",
                       "ab"},
        HostedModeCase{"EventStreamTypeWhateverTheFirstLine", "text/event-stream; charset=utf-8",
                       "retry: 100\ndata: {\"output\":\"x\"}\n\n", "x"},
        HostedModeCase{"FirstLineNotAtTheStart", "", "\ndata: {\"output\":\"x\"}\n",
                       "\ndata: {\"output\":\"x\"}\n"},
        HostedModeCase{"ShorterThanTheFieldName", "", "dat", "dat"},
        HostedModeCase{"PlainTextWithoutLineBreak", "", "Привет", "Привет"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuilloStreamDelegate, EventLineCutBeforeItsFieldNameStaysAnEventLine) {
    // Once the stream carried event lines, a chunk holding the rest of a line
    // is not plain text, even though "data:" is not in it.
    EXPECT_THAT(runQuillo({"data: {\"output\":\"a\"}\n\nda", "ta: {\"output\":\"b\"}\n\n"}),
                ElementsAre("delta:a", "delta:b", "ok:ab"));
}

// An error status never yields deltas: the body joined across chunks is the description, an empty
// body gives "HTTP <status>", an event-looking body is kept raw, and a 301 is an error too.
TEST(QuilloStreamDelegate, ErrorStatusBodyIsTheErrorNotAnAnswer) {
    LogCapture logs;
    EXPECT_THAT(runQuillo({"Квота ", "исчерпана"}, 429),
                ElementsAre("error:HTTP:429:Квота исчерпана"));
    EXPECT_THAT(runQuillo({}, 503), ElementsAre("error:HTTP:503:HTTP 503"));
    EXPECT_THAT(runQuillo({"data: {\"output\":\"x\"}\n"}, 400),
                ElementsAre("error:HTTP:400:data: {\"output\":\"x\"}"));
    EXPECT_THAT(runQuillo({"Moved"}, 301), ElementsAre("error:HTTP:301:Moved"));
    // No run may log the answer-start line, since none of these bodies is an answer.
    for (const std::string& line : logs.lines()) {
        EXPECT_EQ(line.find("начало ответа"), std::string::npos) << line;
    }
}

// "ёж" is four bytes; cut after byte 1 and byte 3, the first chunk holds only half of ё and yields
// no event, the second completes ё, the third gives ж.
TEST(QuilloStreamDelegate, SplitCharacterInPlainTextWaitsForItsRest) {
    const std::string text = "ёж";
    EXPECT_THAT(runQuillo({text.substr(0, 1), text.substr(1, 2), text.substr(3)}),
                ElementsAre("delta:ё", "delta:ж", "ok:ёж"));
}

// Order shown: output before data, data before text; a null member is passed over; an object whose
// answer member has no string value, and any payload that is not a JSON object, come back
// unchanged.
TEST(ParseQuilloDelta, PayloadRules) {
    EXPECT_EQ(parseQuilloDelta(R"({"output":"out","data":"d"})"), "out");
    EXPECT_EQ(parseQuilloDelta(R"({"data":"d","text":"t"})"), "d");
    EXPECT_EQ(parseQuilloDelta(R"({"delta":"Δ"})"), "Δ");
    EXPECT_EQ(parseQuilloDelta(R"({"text":5})"), R"({"text":5})");
    EXPECT_EQ(parseQuilloDelta(R"({"output":null,"text":"t"})"), "t");
    EXPECT_EQ(parseQuilloDelta(R"(["output"])"), R"(["output"])");
    EXPECT_EQ(parseQuilloDelta(R"("quoted")"), R"("quoted")");
    EXPECT_EQ(parseQuilloDelta("not json"), "not json");
    // A JSON object without any answer member is a keep-alive or status event: no text.
    EXPECT_EQ(parseQuilloDelta(R"({"type":"ping"})"), std::nullopt);
    EXPECT_EQ(parseQuilloDelta("{}"), std::nullopt);
}

// Ping objects before and after the answer add nothing, so only the real text is delivered.
TEST(QuilloStreamDelegate, KeepAliveEventsArePastedNowhere) {
    EXPECT_THAT(runQuillo({"data: {\"type\":\"ping\"}\n\n", "data: {\"output\":\"Да\"}\n\n",
                           "data: {\"type\":\"ping\",\"ts\":1}\n\n"}),
                ElementsAre("delta:Да", "ok:Да"));
}

// The bounds end a request whose answer or event line would outgrow any real
// answer: the error once, and the transfer stopped.
TEST(StreamDelegates, AnswerOrLinePastTheBoundEndsTheRequest) {
    // Counts cancel calls so the test can see the delegate stop the transfer itself.
    struct Task : HttpTask {
        int cancels = 0;
        void cancel() override { ++cancels; }
    };
    // Each case sends 1 MiB blocks past this bound and ends with a cancellation error, as a
    // transport would report after being cancelled.
    const std::size_t bound = EventStreamDelegate::kMaxResponseBytes;
    const std::string block(1 << 20, 'a');
    struct Case {
        const char* name;
        std::string contentType;
        std::string first;  // then blocks of `block` until past the bound
    };
    const std::vector<Case> cases = {
        {"plain answer", "text/plain", ""},
        {"line without a line feed", "text/event-stream", "data: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Events events;
        auto task = std::make_shared<Task>();
        QuilloStreamDelegate delegate(events.onDelta(), events.onComplete(), "http://h",
                                      events.post());
        delegate.didCreateTask(task);
        delegate.didReceiveContentType(c.contentType);
        delegate.didReceiveResponse(200);
        delegate.didReceiveData(c.first.data(), c.first.size());
        // The loop runs while sent is at most bound + block, so at least one block arrives after
        // the bound is crossed, checking that data after the error changes nothing.
        for (std::size_t sent = 0; sent <= bound + block.size(); sent += block.size()) {
            delegate.didReceiveData(block.data(), block.size());
        }
        // The cancellation reported here must not add a second error event.
        delegate.didComplete(ErrorValue{kURLErrorDomain, -999, "cancelled"});
        ASSERT_FALSE(events.list.empty());
        // The last event is the too-large error under the URL error domain, and exactly one error
        // event appears however much data followed.
        EXPECT_THAT(events.list.back(), StartsWith("error:NSURLErrorDomain:-1103:"));
        EXPECT_EQ(std::count_if(events.list.begin(), events.list.end(),
                                [](const std::string& e) { return e.rfind("error:", 0) == 0; }),
                  1);
        EXPECT_GE(task->cancels, 1);
        // The stored answer never grows past the bound, though far more was fed.
        EXPECT_LE(delegate.fullResponse().size(), bound);
    }
}

// --- payload and text helpers

// The straightforward reading with a JSON document, to hold the one-pass reader to.
std::optional<std::string> referenceDelta(std::string_view payload) {
    // Non-throwing parse: invalid JSON becomes a discarded value, which is not an object, so
    // nothing is returned.
    const nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
    if (!j.is_object()) {
        return std::nullopt;
    }
    const auto choices = j.find("choices");
    if (choices == j.end() || !choices->is_array() || choices->empty()) {
        return std::nullopt;
    }
    // Every element of choices must be an object, not just the first; one non-object element voids
    // the whole payload.
    for (const auto& c : *choices) {
        if (!c.is_object()) {
            return std::nullopt;
        }
    }
    // Only the first choice's delta is read.
    const auto delta = choices->front().find("delta");
    if (delta == choices->front().end() || !delta->is_object()) {
        return std::nullopt;
    }
    const auto content = delta->find("content");
    if (content == delta->end() || !content->is_string()) {
        return std::nullopt;
    }
    return content->get<std::string>();
}

// Each case is also checked against referenceDelta, so the one-pass reader must match the document
// parser on escapes, surrogate pairs, repeated keys (the later one counts), trailing text, bad
// numbers, raw control characters, invalid UTF-8, a leading byte-order mark and nesting 100000
// levels deep.
TEST(ParseDeltaContent, Cases) {
    struct Case {
        std::string payload;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {R"({"choices":[{"delta":{"content":"Hi"}}]})", "Hi"},
        {R"( { "choices" : [ { "delta" : { "content" : "a\"\\\/\b\f\n\r\t\u0416\ud83d\ude00" } } ] } )",
         "a\"\\/\b\f\n\r\tЖ😀"},
        {R"({"ch\u006fices":[{"delta":{"content":"escaped key"}}]})", "escaped key"},
        {R"({"choices":[{"delta":{"content":"first"}},{"delta":{"content":"second"}}]})", "first"},
        {R"({"choices":[{"delta":{"content":"x"}}, 5]})", std::nullopt},
        {R"({"choices":[]})", std::nullopt},
        {R"({"choices":[{"delta":{"role":"assistant"}}]})", std::nullopt},
        {R"({"choices":[{"delta":{"content":null}}]})", std::nullopt},
        {R"({"choices":[{"delta":{"content":7}}]})", std::nullopt},
        {R"({"choices":[{"delta":"text"}]})", std::nullopt},
        {R"({"choices":{"0":{"delta":{"content":"x"}}}})", std::nullopt},
        {R"({"choices":[{"delta":{"content":"x"}}]} trailing)", std::nullopt},
        {R"({"choices":[{"delta":{"content":"x"}}],})", std::nullopt},
        {R"({"choices":[{"delta":{"content":"x"}}]})"
         "\n",
         "x"},
        {R"([{"choices":[{"delta":{"content":"x"}}]}])", std::nullopt},
        {R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"content":"b"}}]})", "b"},
        {R"({"choices":[{"delta":{"content":"a","content":null}}]})", std::nullopt},
        {R"({"choices":[{"delta":{"content":"\ud800"}}]})", std::nullopt},
        {R"({"choices":[{"delta":{"content":"\udc00\ud800"}}]})", std::nullopt},
        {"{\"choices\":[{\"delta\":{\"content\":\"tab\there\"}}]}", std::nullopt},
        {"{\"choices\":[{\"delta\":{\"content\":\"\xC3\"}}]}", std::nullopt},
        {"{\"choices\":[{\"delta\":{\"content\":\"\xED\xA0\x80\"}}]}", std::nullopt},
        {"\xEF\xBB\xBF{\"choices\":[{\"delta\":{\"content\":\"bom\"}}]}", "bom"},
        {R"({"a":[1,-0.5e+3,true,false,null,{"b":[]}],"choices":[{"x":{},"delta":{"content":""}}]})",
         ""},
        {R"({"a":01,"choices":[{"delta":{"content":"x"}}]})", std::nullopt},
        {R"({"a":1.,"choices":[{"delta":{"content":"x"}}]})", std::nullopt},
        {R"({"a":tru,"choices":[{"delta":{"content":"x"}}]})", std::nullopt},
        {"{\"deep\":" + std::string(100000, '[') + std::string(100000, ']') +
             ",\"choices\":[{\"delta\":{\"content\":\"deep\"}}]}",
         "deep"},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseDeltaContent(c.payload), c.expected) << c.payload.substr(0, 120);
        EXPECT_EQ(parseDeltaContent(c.payload), referenceDelta(c.payload))
            << c.payload.substr(0, 120);
    }
}

// Random small edits of three seed payloads must never make the two readers disagree.
TEST(ParseDeltaContent, AgreesWithADocumentParserOnMutatedPayloads) {
    const std::vector<std::string> seeds = {
        R"({"id":"c","choices":[{"index":0,"delta":{"content":"Hé \"q\" \u00e9\ud83d\ude00"},"finish_reason":null}]})",
        R"({"choices":[{"delta":{"role":"assistant","content":null}},{"delta":{}}],"usage":{"n":[1,2.5e-3]}})",
        R"({"choices":[{"delta":{"content":"x","content":"y"}}],"choices":[{"delta":{"content":"z"}}]})",
    };
    // The alphabet holds JSON punctuation, letters of the literals and bytes of multi-byte UTF-8
    // characters, so edits often produce malformed text.
    const std::string alphabet = "{}[],:\"\\ \t\nabcu0123456789-+.eEtrufalsn\xC3\xA9\xF0\x9F\x98";
    // A fixed seed makes each failing payload reproducible.
    std::mt19937 random(20240607);
    int agreed = 0;
    for (int round = 0; round < 40000; ++round) {
        std::string payload = seeds[random() % seeds.size()];
        // One to three edits per round, each an insertion, deletion or replacement at a random
        // position, which may fall just past the end.
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = random() % (payload.size() + 1);
            switch (random() % 3) {
                case 0:
                    payload.insert(at, 1, alphabet[random() % alphabet.size()]);
                    break;
                case 1:
                    if (at < payload.size()) {
                        payload.erase(at, 1);
                    }
                    break;
                default:
                    if (at < payload.size()) {
                        payload[at] = alphabet[random() % alphabet.size()];
                    }
            }
        }
        ASSERT_EQ(parseDeltaContent(payload), referenceDelta(payload)) << payload;
        // Counts payloads that still parse, for the check below.
        agreed += parseDeltaContent(payload).has_value() ? 1 : 0;
    }
    // The mutations must leave enough payloads readable for the comparison to mean something.
    EXPECT_GT(agreed, 1000);
}

// A lead byte left at a chunk's end waits for its rest; bytes that cannot start or continue a
// character, each byte of an overlong form, and a sequence cut off by an ordinary character are
// each replaced by U+FFFD, written as EF BF BD.
TEST(Utf8ChunkDecoder, HoldsACutCharacterAndReplacesImpossibleBytes) {
    Utf8ChunkDecoder decoder;
    // \xD0 starts a two-byte character, so only "ab" comes out and one byte waits.
    EXPECT_EQ(decoder.decode("ab\xD0", 3), "ab");
    EXPECT_EQ(decoder.pendingBytes(), 1u);
    // The waiting byte plus \x96 gives Ж; \xF0\x9F start a four-byte character that waits for the
    // next call.
    EXPECT_EQ(decoder.decode("\x96\xF0\x9F", 3), "Ж");
    EXPECT_EQ(decoder.decode("\x98\x80!", 3), "😀!");
    EXPECT_EQ(decoder.pendingBytes(), 0u);
    EXPECT_EQ(decoder.decode("a\xFF"
                             "b\xC0\xAF"
                             "c",
                             6),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xEF\xBF\xBD"
              "c");
    EXPECT_EQ(decoder.decode("\xE2\x82x", 3), "\xEF\xBF\xBDx");
}

// trimWhitespaceAndNewlines also strips no-break space and the line separator; trimWhitespace
// strips the ideographic space but keeps a newline; firstCharacters counts user-perceived
// characters, so e with a combining accent is one, and a shorter string comes back whole.
TEST(TextHelpers, TrimmingAndFirstCharacters) {
    EXPECT_EQ(trimWhitespaceAndNewlines("\r\n \t\u00a0data: x\u2028\r"), "data: x");
    EXPECT_EQ(trimWhitespace(" \u3000[DONE]\t"), "[DONE]");
    EXPECT_EQ(trimWhitespace("\n[DONE]"), "\n[DONE]");
    EXPECT_EQ(firstCharacters("Привет, как дела?", 10), "Привет, ка");
    EXPECT_EQ(firstCharacters("e\u0301e\u0301", 1), "e\u0301");
    EXPECT_EQ(firstCharacters("ab", 10), "ab");
}

}  // namespace
