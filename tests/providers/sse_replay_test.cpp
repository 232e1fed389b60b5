// The replay tool decodes a captured stream the same way however it is cut.
#include <QProcess>

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs the tool at SSE_REPLAY_PATH with the given arguments, writes the body to its standard input
// and closes it so the tool sees the end, then waits up to ten seconds and returns its standard
// output; a failed start, a timeout or a nonzero exit fails the test.
std::string replay(const std::string& body, const QStringList& arguments) {
    QProcess tool;
    tool.start(QStringLiteral(SSE_REPLAY_PATH), arguments);
    EXPECT_TRUE(tool.waitForStarted());
    tool.write(body.data(), static_cast<qint64>(body.size()));
    tool.closeWriteChannel();
    EXPECT_TRUE(tool.waitForFinished(10000));
    EXPECT_EQ(tool.exitCode(), 0);
    return tool.readAllStandardOutput().toStdString();
}

// Expected output is one quoted, escaped line per delta and a final ok line with the whole text;
// the role-only event, the comment, the usage record and everything after [DONE] add nothing,
// whether fed a byte at a time or in random chunks from five seeds.
TEST(SseReplay, PrintsDeltasAndOneCompletionWhateverTheChunking) {
    const std::string body =
        "data: {\"id\":\"c\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\"}}]}\n\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"Съешь \\\"ещё\\\"\"}}]}\r\n\r\n"
        ": comment\n"
        "data:{\"choices\":[{\"delta\":{\"content\":\" 🥐\\n\"}}]}\n\n"
        "data: {\"choices\":[],\"usage\":{\"total_tokens\":9}}\n\n"
        "data: [DONE]\n\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"after the end\"}}]}\n\n";
    const std::string expected =
        "\"Съешь \\\"ещё\\\"\"\n"
        "\" 🥐\\n\"\n"
        "ok \"Съешь \\\"ещё\\\" 🥐\\n\"\n";
    EXPECT_EQ(replay(body, {"--chunk", "1"}), expected);
    for (const char* seed : {"1", "2", "3", "4", "5"}) {
        EXPECT_EQ(replay(body, {"--random-chunks", seed}), expected) << "seed " << seed;
    }
}

// --hosted reads the hosted service's event lines; with --status 403 the body becomes the error
// text.
TEST(SseReplay, HostedStreamAndErrorStatus) {
    EXPECT_EQ(replay("data: {\"output\":\"Да\"}\n\ndata: [DONE]\n", {"--hosted", "--chunk", "5"}),
              "\"Да\"\nok \"Да\"\n");
    EXPECT_EQ(replay("Forbidden", {"--hosted", "--status", "403"}),
              "error HTTP 403 \"Forbidden\"\n");
}

}  // namespace
