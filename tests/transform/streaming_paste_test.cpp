/*
 * Tests the visible-content and text-measure helpers, then how a streamed answer is gathered into
 * pastes on a fake desktop with a virtual clock. StreamingPaste collects received pieces in a
 * pending buffer and flushes them about 50 ms after the first one, through the paste callback set
 * up here, which types via TextTransfer only while the editor holds the focus. Leading invisible
 * text is held back until something visible arrives, and a batch not typed stays pending for the
 * next flush.
 */
#include "transform/streaming_paste.h"
#include "platform/fake/fake_desktop.h"
#include "platform/text_transfer.h"
#include "support/log_capture.h"
#include "transform/step_queue.h"
#include "transform/text_measures.h"

#include <gmock/gmock.h>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(HasVisibleContent, OnlyVisibleCharactersCount) {
    struct Case {
        std::string text;
        bool visible;
    };
    // Invisible covers white space, zero-width, format and control characters and non-characters;
    // one visible character anywhere makes the text visible.
    const std::vector<Case> cases = {
        {"", false},
        {"  \n\t\r\v\f", false},
        {"\u200B\u200C\u200D\uFEFF", false},
        {"\u00A0\u2003\u2028\u2029\u0085", false},
        {"\u00AD\u2060", false},                // format characters
        {"\x01\x7F", false},                    // control characters
        {"\U000E0001\uFFFE\U0010FFFF", false},  // format, non-characters
        {" a ", true},
        {"\u200BHi", true},
        {"  \n  .", true},
        {"ё", true},
        {"🙂", true},
        {"a \u200B b", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hasVisibleContent(c.text), c.visible) << "\"" << c.text << "\"";
    }
}

TEST(TextMeasures, CountsUserPerceivedCharactersAndPreviewsTwentyOfThem) {
    EXPECT_EQ(characterCount(""), 0);
    EXPECT_EQ(characterCount("abc"), 3);
    EXPECT_EQ(characterCount("Привет"), 6);
    // Counts grapheme clusters: an emoji with a skin tone and an e with a combining accent are one
    // character each.
    EXPECT_EQ(characterCount("👍🏽e\u0301"), 2)
        << "an emoji with a skin tone, e with an accent";
    // CR LF counts as one character.
    EXPECT_EQ(characterCount("\r\n"), 1);

    // A line break becomes a space in the preview.
    EXPECT_EQ(textPreview("line one\nline two"), "line one line two");
    EXPECT_EQ(textPreview("12345678901234567890"), "12345678901234567890");
    // Twenty-one characters: the first twenty plus an ellipsis.
    EXPECT_EQ(textPreview("123456789012345678901"), "12345678901234567890…");
    EXPECT_EQ(textPreview("Съешь же ещё этих мягких булок"), "Съешь же ещё этих мя…");
    // The cut counts clusters, so nineteen x's and the toned emoji make twenty and the emoji is
    // not split.
    EXPECT_EQ(textPreview(std::string(19, 'x') + "👍🏽tail"),
              std::string(19, 'x') + "👍🏽…");
}

// The batches of a streamed answer on the fake desktop, with the editor in front.
class StreamingPasteTest : public ::testing::Test {
protected:
    void SetUp() override {
        desktop_.setFrontmost(kEditor);
        // Pasting starts only after activate; before it, pieces are only gathered, as
        // FlushWithNothingToPasteOnlyCancelsTheTimer shows.
        streaming_.activate();
    }
    // A piece arriving as the controller hands it over.
    void piece(const std::string& text) { streaming_.receive(text); }

    const platform::RunningApp kEditor{"editor", 10, 1};
    platform::FakeDesktop desktop_;
    QObject context_;
    StepQueue steps_{&context_};
    platform::TextTransfer transfer_{desktop_, desktop_};
    // Typed only while the editor holds the focus.
    StreamingPaste streaming_{
        desktop_, steps_, [this](const std::string& batch, auto done) {
            // The focus check is passed as a predicate, so a batch is not typed while another
            // window is in front.
            transfer_.pasteText(
                batch, platform::TargetKeys::standard(),
                [this] { return desktop_.focusOf(kEditor) == platform::FocusState::Holds; },
                std::move(done));
        }};
    LogCapture logs_;
};

TEST_F(StreamingPasteTest, PiecesWithinOneWindowArePastedAsOneBatch) {
    // The first piece starts the timer at 0; the pieces at 20 and 40 join it, and one paste goes
    // in at 50.
    piece("  ");
    desktop_.advance(20);
    piece("\n");
    desktop_.advance(20);
    piece("Hello");
    EXPECT_THAT(desktop_.pastes("editor"), IsEmpty());
    desktop_.advance(10);
    EXPECT_THAT(desktop_.pastes("editor"), ElementsAre("  \nHello"));
    // Two spaces, a line break and five letters make 8.
    EXPECT_EQ(streaming_.streamedPasteCharCount(), 8);
    EXPECT_FALSE(streaming_.flushScheduled());
    EXPECT_THAT(logs_.lines(), ElementsAre("Эмуляция вставки"));
}

TEST_F(StreamingPasteTest, InvisibleFirstBatchIsHeldBackAndGluedToTheFirstVisibleOne) {
    // A zero-width space alone is invisible, so it is held in the leading buffer instead of
    // pasted.
    piece("\u200B");
    desktop_.advance(50);
    EXPECT_THAT(desktop_.pastes("editor"), IsEmpty());
    EXPECT_EQ(streaming_.leadingWhitespaceBuffer(), "\u200B");
    piece("Hi");
    desktop_.advance(50);
    EXPECT_THAT(desktop_.pastes("editor"), ElementsAre("\u200BHi"));
    // The zero-width space plus two letters make 3.
    EXPECT_EQ(streaming_.streamedPasteCharCount(), 3);
    EXPECT_EQ(streaming_.leadingWhitespaceBuffer(), "");

    // Once something was pasted, white space is pasted on its own.
    piece(" ");
    desktop_.advance(50);
    EXPECT_THAT(desktop_.pastes("editor"), ElementsAre("\u200BHi", " "));
}

TEST_F(StreamingPasteTest, AnswerOfLineBreaksIsNeverPastedPiecewise) {
    for (int i = 0; i < 3; ++i) {
        piece("\n");
        desktop_.advance(50);
    }
    EXPECT_THAT(desktop_.pastes("editor"), IsEmpty());
    EXPECT_EQ(streaming_.streamedPasteCharCount(), 0);
    // An answer of only invisible pieces stays in the leading buffer and nothing is typed.
    EXPECT_EQ(streaming_.leadingWhitespaceBuffer(), "\n\n\n");
}

TEST_F(StreamingPasteTest, PieceDuringAPendingFlushDoesNotRestartTheTimer) {
    piece("a");
    desktop_.advance(40);
    // The piece at 40 joins the flush due at 50; the timer is not restarted, so the paste is not
    // pushed to 90.
    piece("b");
    desktop_.advance(10);
    EXPECT_THAT(desktop_.pastes("editor"), ElementsAre("ab"));
}

TEST_F(StreamingPasteTest, FlushWithNothingToPasteOnlyCancelsTheTimer) {
    // After reset nothing pastes: the piece goes to the pending buffer, and a flush runs its
    // completion at once and only cancels the timer.
    streaming_.reset();  // not pasting yet
    piece("early");
    bool flushed = false;
    streaming_.flushPendingDelta([&] { flushed = true; });
    EXPECT_TRUE(flushed);
    EXPECT_FALSE(streaming_.flushScheduled());
    EXPECT_EQ(desktop_.pendingTimerCount(), 0u);
    EXPECT_EQ(streaming_.pendingDeltaBuffer(), "early") << "kept for when pasting starts";

    streaming_.reset();
    streaming_.activate();
    // A flush scheduled with nothing gathered fires without touching the desktop.
    streaming_.scheduleDeltaFlush();
    desktop_.advance(50);
    EXPECT_THAT(desktop_.journal(), IsEmpty());
}

TEST_F(StreamingPasteTest, EveryBatchIsTakenBeforeTheClipboardIsRewritten) {
    // The target fetches a batch 30 ms after its keys, which is when pastes() records it; the
    // journal shows the wait for that fetch between one batch's keys and the next clipboard clear.
    desktop_.setPasteFetchDelay(30);  // a slow target
    piece("one ");
    desktop_.advance(50);
    piece("two");
    desktop_.advance(50);
    EXPECT_THAT(desktop_.pastes("editor"), ElementsAre("one "));
    desktop_.advance(30);
    EXPECT_THAT(desktop_.pastes("editor"), ElementsAre("one ", "two"));
    EXPECT_THAT(desktop_.journal(),
                ElementsAre("clipboard clear", "clipboard set one ", "key down V+Cmd",
                            "key up V+Cmd", "wait paste taken", "clipboard clear",
                            "clipboard set two", "key down V+Cmd", "key up V+Cmd"));
}

// The focus moves to another window: the batch is not typed there, and it
// goes first, in one paste with what came since, once the editor is back.
TEST_F(StreamingPasteTest, BatchNotTypedWaitsInOrderForTheNextFlush) {
    piece("one ");
    desktop_.advance(50);
    // From here the flushes at 100 and 150 are not typed; "two " stays pending and "three" joins
    // it, while the count keeps only the 4 characters typed.
    desktop_.setFrontmost(platform::RunningApp{"other", 20, 2});
    piece("two ");
    desktop_.advance(50);
    piece("three");
    desktop_.advance(50);
    EXPECT_THAT(desktop_.pastes("editor"), ElementsAre("one "));
    EXPECT_THAT(desktop_.pastes("other"), IsEmpty());
    EXPECT_EQ(streaming_.pendingDeltaBuffer(), "two three");
    EXPECT_EQ(streaming_.streamedPasteCharCount(), 4);

    desktop_.setFrontmost(kEditor);
    bool flushed = false;
    // With the editor back, an explicit flush pastes the pending text in one batch, and the count
    // grows by nine to 13.
    streaming_.flushPendingDelta([&] { flushed = true; });
    desktop_.advance(10);
    EXPECT_TRUE(flushed);
    EXPECT_THAT(desktop_.pastes("editor"), ElementsAre("one ", "two three"));
    EXPECT_EQ(streaming_.streamedPasteCharCount(), 13);
}

}  // namespace
