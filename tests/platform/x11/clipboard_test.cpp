// The clipboard on a real X server: the change count, the wait that answers
// on a change, and the hand-shake that keeps pasted pieces from being lost
// or doubled.
#include "x11/x11_fixture.h"

#include "platform/desktop_services.h"
#include "platform/x11/paste_watch.h"
#include "platform/x11/xcb_util.h"

#include <QCoreApplication>
#include <QProcess>

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

namespace KeyCode = platform::KeyCode;
namespace KeyFlag = platform::KeyFlag;
using platform::RunningApp;

constexpr std::uint16_t kSlash = 44;

class ClipboardTest : public X11Test {
protected:
    // xclip, another client, reading the clipboard in `target` format.
    static QStringList readArgs(const char* target) {
        return {"-o", "-selection", "clipboard", "-t", target};
    }
    static bool finished(QProcess& process) {
        return runEventsUntil([&] { return process.state() == QProcess::NotRunning; });
    }
};

TEST_F(ClipboardTest, AnotherClientTakingTheClipboardMovesTheCountAndEndsTheWait) {
    const std::int64_t before = desktop_->changeCount();
    Answer<bool> changed;
    desktop_->waitForChange(before, 30000, changed.callback());
    RawClient other;
    other.takeClipboard();
    // Well before the wait's own end: the change itself answered it.
    ASSERT_TRUE(changed.wait(10000));
    EXPECT_TRUE(changed.value());
    EXPECT_EQ(desktop_->changeCount(), before + 1);
    EXPECT_EQ(desktop_->changeCount(), before + 1) << "a change is counted once";
}

TEST_F(ClipboardTest, AWaitWithoutAChangeAnswersFalse) {
    const std::int64_t count = desktop_->changeCount();
    for (const int timeoutMs : {0, -5, 50}) {
        EXPECT_FALSE(awaitChange(count, timeoutMs)) << timeoutMs;
    }
    setClipboard("moved");
    EXPECT_TRUE(awaitChange(count, 1)) << "a count already left behind answers at once";
    EXPECT_FALSE(awaitChange(count, 0)) << "no time at all is no wait";
    EXPECT_EQ(desktop_->changeCount(), count + 1);
}

TEST_F(ClipboardTest, CopyInAnotherApplicationIsCountedOnlyWhenTextWasSelected) {
    TestEditor editor("CopySource");
    activate(editor);
    editor.setText("Grüße ✓");
    const std::int64_t before = desktop_->changeCount();

    typeKey(KeyCode::C, KeyFlag::Command);  // nothing selected
    typeKey(7, 0);                          // "x": the editor has handled the copy
    ASSERT_TRUE(editor.waitForText("Grüße ✓x"));
    EXPECT_EQ(desktop_->changeCount(), before);

    editor.selectAll();
    typeKey(KeyCode::C, KeyFlag::Command);
    ASSERT_TRUE(awaitChange(before, 5000));
    EXPECT_EQ(desktop_->changeCount(), before + 1);
    EXPECT_EQ(readClipboard(), "Grüße ✓x");
}

TEST_F(ClipboardTest, OurOwnWritesMoveTheCountOnceDone) {
    const std::int64_t before = desktop_->changeCount();
    setClipboard("one");
    EXPECT_EQ(desktop_->changeCount(), before + 1);
    EXPECT_EQ(readClipboard(), "one");
    clearClipboard();
    EXPECT_EQ(desktop_->changeCount(), before + 2);
    EXPECT_EQ(readClipboard(), std::nullopt);
}

// Every wait answers from the event loop, never inside the call that started
// it, and once.
TEST_F(ClipboardTest, CallbacksRunLaterAndOnce) {
    TestEditor editor("Callbacks");
    activate(editor);
    const RunningApp app{"Callbacks", editor.pid(), editor.window()};
    struct Call {
        const char* name;
        std::function<void(Answer<>&)> start;
    };
    const auto bare = [](auto answer) { return [answer](auto&&...) { answer(); }; };
    const std::int64_t count = desktop_->changeCount();
    const Call calls[] = {
        {"setString", [&](Answer<>& a) { desktop_->setString("later", a.callback()); }},
        {"readString", [&](Answer<>& a) { desktop_->readString(bare(a.callback())); }},
        {"clearContents", [&](Answer<>& a) { desktop_->clearContents(a.callback()); }},
        {"waitForChange, changed",
         [&](Answer<>& a) { desktop_->waitForChange(count, 1000, bare(a.callback())); }},
        {"waitForChange, no time",
         [&](Answer<>& a) {
             desktop_->waitForChange(desktop_->changeCount(), 0, bare(a.callback()));
         }},
        {"waitUntilPasteTaken, no time",
         [&](Answer<>& a) { desktop_->waitUntilPasteTaken(1, 0, bare(a.callback())); }},
        {"postKey",
         [&](Answer<>& a) { desktop_->postKey(kSlash, KeyFlag::Shift, bare(a.callback())); }},
        {"postKey, unknown key",
         [&](Answer<>& a) {
             desktop_->postKey(300, 0, [done = a.callback()](platform::StepResult typed) {
                 EXPECT_EQ(typed.failure, "unknown key 300");
                 done();
             });
         }},
        {"activate", [&](Answer<>& a) { desktop_->activate(app, bare(a.callback())); }},
        {"activate, no window",
         [&](Answer<>& a) { desktop_->activate(RunningApp{}, bare(a.callback())); }},
    };
    std::vector<Answer<>> answers(std::size(calls));
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        calls[i].start(answers[i]);
        EXPECT_EQ(answers[i].calls(), 0) << calls[i].name << " answered inside the call";
    }
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        EXPECT_TRUE(answers[i].wait()) << calls[i].name;
    }
    // A last round through the clipboard and the keys: nothing answers twice meanwhile.
    setClipboard("after");
    EXPECT_EQ(readClipboard(), "after");
    typeKey(kSlash, 0);
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        EXPECT_EQ(answers[i].calls(), 1) << calls[i].name;
    }
    EXPECT_TRUE(editor.waitForText("?/")) << editor.text();
}

// Calls made together answer in order, each with the clipboard as the calls
// before it left it.
TEST_F(ClipboardTest, ClipboardCallsMadeTogetherAnswerInOrder) {
    QProcess owner;
    const std::int64_t count = desktop_->changeCount();
    owner.start("xclip", {"-quiet", "-i", "-selection", "clipboard"});
    ASSERT_TRUE(owner.waitForStarted());
    owner.write("theirs");
    owner.closeWriteChannel();
    ASSERT_TRUE(awaitChange(count, 5000));
    std::vector<std::string> order;
    const auto record = [&](std::string name) {
        return [&order, name](std::optional<std::string> text) {
            order.push_back(name + "=" + text.value_or("-"));
        };
    };
    desktop_->readString(record("first"));
    desktop_->readString(record("second"));
    desktop_->setString("ours", [&] { order.push_back("set"); });
    desktop_->readString(record("third"));
    ASSERT_TRUE(runEventsUntil([&] { return order.size() == 4; }));
    EXPECT_THAT(order,
                ::testing::ElementsAre("first=theirs", "second=theirs", "set", "third=ours"));
    owner.kill();
    owner.waitForFinished();
}

TEST_F(ClipboardTest, PastedPiecesArriveEachOnceInOrder) {
    TestEditor editor("PasteTarget");
    activate(editor);
    std::string expected;
    for (const std::string piece : {"Hello", ", ", "wörld", " ✓", "!", "!"}) {
        setClipboard(piece);
        EXPECT_FALSE(awaitPasteTaken(20)) << "nobody fetched it yet";
        typeKey(KeyCode::V, KeyFlag::Command);
        ASSERT_TRUE(awaitPasteTaken(5000)) << piece;
        expected += piece;
    }
    EXPECT_TRUE(editor.waitForText(expected)) << editor.text();
}

TEST_F(ClipboardTest, OnlyFetchingTheTextCountsAsTaken) {
    setClipboard("fetch me");
    EXPECT_FALSE(awaitPasteTaken(50)) << "nobody fetched it";

    QProcess formats;
    formats.start("xclip", readArgs("TARGETS"));
    ASSERT_TRUE(finished(formats));
    EXPECT_THAT(formats.readAllStandardOutput().toStdString(), ::testing::HasSubstr("UTF8_STRING"));
    EXPECT_FALSE(awaitPasteTaken(50)) << "the list of formats is not the text";

    QProcess reader;
    reader.start("xclip", readArgs("UTF8_STRING"));
    EXPECT_TRUE(awaitPasteTaken(5000));
    ASSERT_TRUE(finished(reader));
    EXPECT_EQ(reader.readAllStandardOutput().toStdString(), "fetch me");
}

// Clipboard managers, and editors that keep a paste history, fetch the text
// as soon as the owner changes, stamped with a time from before the Paste
// keystroke: taking that for the paste rewrites the clipboard under the
// target's own fetch, and the piece is lost.
TEST_F(ClipboardTest, AFetchPromptedByTheNewOwnerIsNotThePaste) {
    RawClient manager;
    const xcb_timestamp_t beforeTheWrite = manager.serverTime();
    setClipboard("keep a copy");
    manager.requestClipboard("UTF8_STRING", beforeTheWrite);
    ASSERT_TRUE(runEventsUntil([&] { return manager.answered(); }));
    EXPECT_FALSE(awaitPasteTaken(50)) << "a copy kept by a clipboard manager is not the paste";

    // The target's fetch after the keystroke.
    manager.requestClipboard("UTF8_STRING", manager.serverTime());
    EXPECT_TRUE(awaitPasteTaken(5000));
}

// A browser reads the clipboard twice for one Paste, about 7 ms and 20 ms to
// seconds after the keystroke, asking only for the list of formats in
// between. Writing the next piece between the two reads pastes it in place
// of this one: waited for as two fetches, the wait answers only once both
// reads are over, however long the pause between them, within a bound
// several times the wait's own.
TEST_F(ClipboardTest, APasteReadTwiceIsTakenOnlyAfterTheSecondRead) {
    constexpr int kPause = platform::x11::PasteWatch::kQuietMs + 150;
    struct Case {
        const char* name;
        bool firstReadBeforeTheWait;
        int timeoutMs;
    };
    for (const Case c : {Case{"first read before the wait", true, 5000},
                         Case{"both reads during the wait", false, 5000},
                         // A loaded browser: the paste past the wait's bound.
                         Case{"second read after the bound", false, kPause / 2}}) {
        SCOPED_TRACE(c.name);
        setClipboard(c.name);
        Answer<bool> taken;
        std::atomic<int> requests{0};
        int requestsAtTheAnswer = -1;
        const auto startWait = [&] {
            desktop_->waitUntilPasteTaken(2, c.timeoutMs, [&, done = taken.callback()](bool value) {
                requestsAtTheAnswer = requests;
                done(value);
            });
        };
        if (!c.firstReadBeforeTheWait) {
            startWait();
        }
        std::optional<std::string> reads[2];
        std::atomic<bool> browserDone{false};
        std::thread browser([&] {
            RawClient client;
            const xcb_timestamp_t time = client.serverTime();  // the keystroke's
            ++requests;
            reads[0] = client.fetchClipboard("UTF8_STRING", time);
            if (c.firstReadBeforeTheWait) {
                // The wait starts the moment the first read is over.
                QMetaObject::invokeMethod(QCoreApplication::instance(), startWait,
                                          Qt::QueuedConnection);
            }
            // The browser's own pause between its two reads, longer than
            // the quiet that ends a paste read once.
            std::this_thread::sleep_for(std::chrono::milliseconds(kPause));
            ++requests;
            reads[1] = client.fetchClipboard("UTF8_STRING", time);
            browserDone = true;
        });
        const bool answered = taken.wait();
        // The reads are served from this thread's event loop.
        EXPECT_TRUE(runEventsUntil([&] { return browserDone.load(); }));
        browser.join();
        ASSERT_TRUE(answered);
        EXPECT_TRUE(taken.value());
        EXPECT_EQ(requestsAtTheAnswer, 2) << "answered between the two reads";
        EXPECT_EQ(reads[0], c.name);
        EXPECT_EQ(reads[1], c.name);
    }
}

// A target that reads once where two reads were expected has still taken
// the paste: the wait answers true when its time is up, never false.
TEST_F(ClipboardTest, APasteReadOnceOfTwoIsTakenWhenTheWaitEnds) {
    setClipboard("read once");
    std::optional<std::string> read;
    std::atomic<bool> readDone{false};
    std::thread target([&] {
        RawClient client;
        read = client.fetchClipboard("UTF8_STRING", client.serverTime());
        readDone = true;
    });
    // The read is served from this thread's event loop.
    const bool served = runEventsUntil([&] { return readDone.load(); });
    target.join();
    ASSERT_TRUE(served);
    Answer<bool> taken;
    desktop_->waitUntilPasteTaken(2, 500, taken.callback());
    ASSERT_TRUE(taken.wait());
    EXPECT_TRUE(taken.value());
    EXPECT_EQ(read, "read once");
}

TEST_F(ClipboardTest, ReadsWhatAnotherClientHolds) {
    // An image only: a change, but no text.
    QProcess image;
    image.start("xclip", {"-quiet", "-i", "-selection", "clipboard", "-t", "image/png"});
    ASSERT_TRUE(image.waitForStarted());
    std::int64_t count = desktop_->changeCount();
    image.write("\x89PNG not really");
    image.closeWriteChannel();
    ASSERT_TRUE(awaitChange(count, 5000));
    EXPECT_EQ(readClipboard(), std::nullopt);

    // Then text.
    QProcess text;
    text.start("xclip", {"-quiet", "-i", "-selection", "clipboard"});
    ASSERT_TRUE(text.waitForStarted());
    count = desktop_->changeCount();
    text.write("plain text");
    text.closeWriteChannel();
    ASSERT_TRUE(awaitChange(count, 5000));
    EXPECT_EQ(readClipboard(), "plain text");

    image.kill();
    text.kill();
    image.waitForFinished();
    text.waitForFinished();
}

// The copy wait's answer and the write that follows it in the same turn of
// the event loop, before Qt handled anything else: the write still wins.
TEST_F(ClipboardTest, WritingRightAfterAForeignCopyTakesTheClipboard) {
    TestEditor editor("CopyThenWrite");
    activate(editor);
    editor.setText("theirs");
    editor.selectAll();
    const std::int64_t before = desktop_->changeCount();
    Answer<> written;
    desktop_->postKey(KeyCode::C, KeyFlag::Command, [&](platform::StepResult) {
        desktop_->waitForChange(before, 5000, [&, done = written.callback()](bool changed) {
            EXPECT_TRUE(changed);
            desktop_->setString("ours", done);
        });
    });
    ASSERT_TRUE(written.wait());

    QProcess reader;
    reader.start("xclip", readArgs("UTF8_STRING"));
    EXPECT_TRUE(awaitPasteTaken(5000));
    ASSERT_TRUE(finished(reader));
    EXPECT_EQ(reader.readAllStandardOutput().toStdString(), "ours");
}

// A terminal without a copy key: its selection is read as it stands, and an
// answer it pastes from the selection (Shift+Insert) counts as taken.
TEST_F(ClipboardTest, TheSelectionIsReadWithoutACopyAndServedForPastesOfIt) {
    // xclip holds the selection as a terminal does for the text selected in
    // it, until someone else takes it (then it ends).
    ASSERT_EQ(runOnDisplay(gServer->display(),
                           {"sh", "-c", "printf 'selected in place' | xclip -selection primary"}),
              0);
    // xclip takes the selection in the background, after the command ends.
    RawClient watcher;
    ASSERT_TRUE(runEventsUntil([&] {
        const platform::x11::XcbPtr<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(
                watcher.get(), xcb_get_selection_owner(watcher.get(), watcher.atom("PRIMARY")),
                nullptr));
        return owner && owner->owner != XCB_NONE;
    })) << "xclip never took the selection";
    const std::int64_t before = desktop_->changeCount();
    Answer<std::optional<std::string>> read;
    desktop_->readSelection(read.callback());
    ASSERT_TRUE(read.wait()) << "readSelection never answered";
    EXPECT_EQ(read.value(), "selected in place");
    EXPECT_EQ(desktop_->changeCount(), before) << "the clipboard is left alone";

    Answer<> held;
    desktop_->clearContents([this, done = held.callback()] {
        desktop_->setSelectionString("the answer",
                                     [this, done] { desktop_->setString("the answer", done); });
    });
    ASSERT_TRUE(held.wait());
    Answer<bool> taken;
    desktop_->waitUntilPasteTaken(1, 5000, taken.callback());
    std::optional<std::string> pasted;
    std::thread target([&] {
        RawClient client;
        pasted = client.fetchClipboard("UTF8_STRING", client.serverTime(), "PRIMARY");
    });
    ASSERT_TRUE(taken.wait(10000));
    target.join();
    EXPECT_TRUE(taken.value()) << "a fetch of the selection is the paste";
    EXPECT_EQ(pasted, "the answer");
}

// Our last answer, left on PRIMARY for a terminal that pastes the selection
// (xterm's Shift+Insert), is no selection of the user's: the selection read
// gives nothing while a window of ours holds it. The clipboard gives back
// what we put there (the pipeline reads its own answer back). The text the
// user then selects in another application is read as usual.
TEST_F(ClipboardTest, OurOwnSelectionIsNoSelectionWhileOurClipboardReadsBack) {
    const auto readSelection = [this] {
        Answer<std::optional<std::string>> read;
        desktop_->readSelection(read.callback());
        EXPECT_TRUE(read.wait()) << "readSelection never answered";
        return read.value();
    };
    Answer<> held;
    desktop_->setSelectionString(
        "our answer", [this, done = held.callback()] { desktop_->setString("our answer", done); });
    ASSERT_TRUE(held.wait());
    // Other applications get our answer from the selection.
    QProcess paste;
    paste.start("xclip", {"-o", "-selection", "primary", "-t", "UTF8_STRING"});
    ASSERT_TRUE(finished(paste));
    ASSERT_EQ(paste.readAllStandardOutput().toStdString(), "our answer");

    EXPECT_EQ(readSelection(), std::nullopt) << "our own selection read back";
    EXPECT_EQ(readClipboard(), "our answer");
    EXPECT_EQ(readSelection(), std::nullopt) << "our own selection read back";

    ASSERT_EQ(
        runOnDisplay(gServer->display(),
                     {"sh", "-c", "printf 'selected by the user' | xclip -selection primary"}),
        0);
    // xclip takes the selection in the background, after the command ends.
    std::optional<std::string> read;
    EXPECT_TRUE(runEventsUntil([&] {
        read = readSelection();
        return read.has_value();
    }));
    EXPECT_EQ(read, "selected by the user");
    EXPECT_EQ(readClipboard(), "our answer");
}

// The text is asked for as UTF-8 at once; an owner that has only text/plain
// or Latin-1 STRING is read too, and a text too large for one property
// arrives in pieces (INCR) and is put together.
TEST_F(ClipboardTest, TextIsReadWhicheverFormAndSizeTheOwnerGivesIt) {
    std::string large;
    for (int i = 0; large.size() < 3'000'000; ++i) {
        large += "строка " + std::to_string(i) + " 👍🏽\n";
    }
    struct Case {
        const char* name;
        const char* target;
        std::string bytes;
        std::string expected;
    };
    const Case cases[] = {
        {"UTF-8", "UTF8_STRING", "Привет, мир 🌍", "Привет, мир 🌍"},
        {"text/plain only", "text/plain;charset=utf-8", "ok ✓", "ok ✓"},
        {"Latin-1 STRING only", "STRING", "caf\xe9", "café"},
        {"empty", "UTF8_STRING", "", ""},
        {"3 MB in pieces", "UTF8_STRING", large, large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess owner;
        owner.start("xclip", {"-quiet", "-i", "-selection", "clipboard", "-t", c.target});
        ASSERT_TRUE(owner.waitForStarted());
        const std::int64_t before = desktop_->changeCount();
        owner.write(c.bytes.data(), static_cast<qint64>(c.bytes.size()));
        owner.closeWriteChannel();
        ASSERT_TRUE(awaitChange(before, 10000));
        const std::optional<std::string> text = readClipboard();
        owner.kill();
        owner.waitForFinished();
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(text->size(), c.expected.size());
        EXPECT_TRUE(*text == c.expected);
    }
}

TEST_F(ClipboardTest, AClipboardWithoutOwnerHasNoText) {
    RawClient client;
    xcb_set_selection_owner(client.get(), XCB_NONE, client.atom("CLIPBOARD"), XCB_CURRENT_TIME);
    xcb_flush(client.get());
    ASSERT_TRUE(runEventsUntil([&] {
        const platform::x11::XcbPtr<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(
                client.get(), xcb_get_selection_owner(client.get(), client.atom("CLIPBOARD")),
                nullptr));
        return owner && owner->owner == XCB_NONE;
    }));
    EXPECT_EQ(readClipboard(), std::nullopt);
}

// GTK applications (a terminal's copied line) serve text/plain with CR LF;
// the text read has plain line breaks, whichever format it came in.
TEST_F(ClipboardTest, CopiedTextKeepsPlainLineBreaks) {
    ASSERT_EQ(runOnDisplay(gServer->display(), {"sh", "-c",
                                                "printf 'first line\\r\\nsecond\\r\\n' | "
                                                "xclip -selection clipboard"}),
              0);
    std::optional<std::string> text;
    ASSERT_TRUE(runEventsUntil([&] {
        text = readClipboard();
        return text.has_value();
    }));
    EXPECT_EQ(text, "first line\nsecond\n");
}

}  // namespace
