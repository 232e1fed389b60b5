// Answers are text: control characters a server sends never reach the
// clipboard or the user's document, whole or streamed, from either provider.
#include "providers/answer_text.h"
#include "providers/provider_fixture.h"

#include <gmock/gmock.h>

namespace {

using ::testing::Each;
using ::testing::IsEmpty;
using ::testing::Not;

using namespace std::string_literals;

TEST(AnswerText, ControlCharactersAreRemovedTextIsKept) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"escape and bell", "ANSWER\x1b[201~tail\x07", "ANSWER[201~tail"},
        {"NUL", "a\0b"s, "ab"},
        {"other C0",
         "a\x01\x08\x0b\x0c\x0e\x1f"
         "b",
         "ab"},
        {"DEL",
         "a\x7f"
         "b",
         "ab"},
        {"C1",
         "a\xC2\x80"
         "b\xC2\x85"
         "c\xC2\x9B"
         "d\xC2\x9F",
         "abcd"},
        {"CR LF", "a\r\nb\r\n", "a\nb\n"},
        {"lone CR", "a\rb\r", "a\nb\n"},
        {"CR CR LF", "a\r\r\nb", "a\n\nb"},
        {"LF CR", "a\n\rb", "a\n\nb"},
        {"CR, a removed byte, LF", "a\r\x07\nb", "a\n\nb"},
        {"tab and LF kept", "a\tb\nc\n\n", "a\tb\nc\n\n"},
        {"Cyrillic and emoji untouched", "Привет, ёлка 🎄👋🏽!",
         "Привет, ёлка 🎄👋🏽!"},
        // Bytes 0x80-0x9F inside other characters: Ѐ, ğ, €, 🎄.
        {"continuation bytes untouched", "\xD0\x80 \xC4\x9F \xE2\x82\xAC \xF0\x9F\x8E\x84",
         "\xD0\x80 \xC4\x9F \xE2\x82\xAC \xF0\x9F\x8E\x84"},
        {"no-break space and © kept",
         "a\xC2\xA0"
         "b\xC2\xA9",
         "a\xC2\xA0"
         "b\xC2\xA9"},
        {"nothing left", "\x1b\x07\x7f\xC2\x85", ""},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plainAnswerText(c.text), c.expected) << c.name;
    }
}

// Pieces as PendingChat delivers them: each filtered, the empty ones left out.
std::vector<std::string> deliveredPieces(const std::vector<std::string>& pieces) {
    AnswerTextStream stream;
    std::vector<std::string> delivered;
    for (const std::string& piece : pieces) {
        std::string text = stream.next(piece);
        if (!text.empty()) {
            delivered.push_back(std::move(text));
        }
    }
    return delivered;
}

TEST(AnswerText, StreamedPiecesJoinIntoTheFilteredWholeAnswer) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> delivered;
    };
    const std::vector<Case> cases = {
        {"CR LF split between pieces is one line break", {"a\r", "\nb"}, {"a\n", "b"}},
        {"LF alone after a CR piece is not delivered", {"a\r", "\n", "b"}, {"a\n", "b"}},
        {"CR then CR LF", {"a\r", "\r\nb"}, {"a\n", "\nb"}},
        {"LF after an emptied piece after a CR", {"a\r", "\x07", "\nb"}, {"a\n", "\nb"}},
        {"LF LF is two line breaks", {"x\n", "\ny"}, {"x\n", "\ny"}},
        {"escape sequence split", {"ANSWER\x1b", "[201~", "\x07"}, {"ANSWER", "[201~"}},
        {"control-only pieces are not delivered", {"\x1b", "\0"s, "\xC2\x9B", "ok"}, {"ok"}},
        {"text untouched", {"При", "вет 🎄", "\tмир\n"}, {"При", "вет 🎄", "\tмир\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> delivered = deliveredPieces(c.pieces);
        EXPECT_EQ(delivered, c.delivered);
        std::string joined;
        std::string whole;
        for (const std::string& piece : delivered) {
            joined += piece;
        }
        for (const std::string& piece : c.pieces) {
            whole += piece;
        }
        EXPECT_EQ(joined, plainAnswerText(whole));
    }
}

// Whether `text` holds a byte that the answer filter removes.
bool hasControl(const std::string& text) {
    return plainAnswerText(text) != text;
}

class AnswerTextClientTest : public ProviderTest {
protected:
    void SetUp() override {
        ProviderTest::SetUp();
        auth_.signIn({std::string("id-token-1"), std::nullopt});
    }

    // The deltas (each non-empty, none with a control character) joined.
    static std::string joinedDeltas(const Outcome& outcome) {
        std::string joined;
        for (const std::string& delta : outcome.deltas()) {
            EXPECT_THAT(delta, Not(IsEmpty()));
            EXPECT_FALSE(hasControl(delta)) << delta;
            joined += delta;
        }
        return joined;
    }
};

TEST_F(AnswerTextClientTest, AnswersWithControlCharactersArriveAsText) {
    struct Case {
        const char* name;
        bool openAI;
        bool stream;
        ScriptedResponse response;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"OpenAI streamed", true, true,
         ScriptedResponse::openAIStream(
             {"ANSWER\x1b[201~", "\x07", "line\r", "\nnext\xC2\x9B", "\0"s, " ёлка 🎄"}, true,
             std::chrono::milliseconds(5)),
         "ANSWER[201~line\nnext ёлка 🎄"},
        {"OpenAI whole", true, false,
         ScriptedResponse::body(
             200,
             R"({"choices":[{"message":{"content":"A\u001b]0;title\u0007B\r\nC\u0000D\u007f\u0085!"}}]})"),
         "A]0;titleB\nCD!"},
        {"hosted streamed text", false, true,
         ScriptedResponse::stream({"Нача\x1b[2J", "ло\r", "\nконец\x7f"},
                                  std::chrono::milliseconds(5), 200, "text/plain"),
         "Нача[2Jло\nконец"},
        {"hosted streamed events", false, true,
         ScriptedResponse::stream(
             {"data: {\"output\":\"Пер\\u001b[0m\"}\n\n", "data: {\"output\":\"\\r\"}\n\n",
              "data: вый\r\n\r\n", "data: [DONE]\n\n"},
             std::chrono::milliseconds(5)),
         "Пер[0m\nвый"},
        {"hosted whole", false, false,
         ScriptedResponse::body(200, "Ответ\x1b[201~\x07\r\n🙂\xC2\x85", "text/plain"),
         "Ответ[201~\n🙂"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.openAI) {
            storeKey();
            selectOpenAI();
            openai_.enqueue(c.response);
        } else {
            defaults_.remove(settings::quilloEnabled.name);
            madrid_.enqueue(c.response);
        }
        Outcome outcome;
        client_.sendToOpenAI("x", std::nullopt, c.stream, &receiver_,
                             c.stream ? outcome.onDelta() : nullptr, outcome.onComplete());
        ASSERT_TRUE(outcome.waitForCompletions(1));
        ASSERT_TRUE(outcome.result().ok()) << outcome.result().error().description;
        EXPECT_EQ(outcome.result().text(), c.expected);
        if (c.stream) {
            EXPECT_EQ(joinedDeltas(outcome), c.expected);
        }
    }
}

}  // namespace
