// The clipboard on a real X server: the change count, the wait that wakes
// on a change, and the hand-shake that keeps pasted pieces from being lost
// or doubled.
#include "x11/x11_fixture.h"

#include "platform/desktop_services.h"

#include <QProcess>

#include <gmock/gmock.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace {

namespace KeyCode = platform::KeyCode;
namespace KeyFlag = platform::KeyFlag;

class ClipboardTest : public X11Test {
protected:
    // Sleeps on clipboard events until the count leaves `from` (bounded).
    bool waitForChange(std::int64_t from, int timeoutMs = 5000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (desktop_->changeCount() == from) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            desktop_->sleepUntilClipboardEvent(50);
        }
        return true;
    }

    // xclip, another client, reading the clipboard in `target` format.
    static QStringList readArgs(const char* target) {
        return {"-o", "-selection", "clipboard", "-t", target};
    }
};

// Whether thread `tid` of this process sits in poll() (or ppoll()) now.
bool blockedInPoll(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    file >> number;
    return number == SYS_poll || number == SYS_ppoll;
}

TEST_F(ClipboardTest, AnotherClientTakingTheClipboardMovesTheCountAndWakesTheSleep) {
    const std::int64_t before = desktop_->changeCount();
    RawClient other;
    const pid_t mainThread = static_cast<pid_t>(::syscall(SYS_gettid));
    std::atomic<bool> sawPoll{false};
    std::thread copier([&] {
        // Copy only once the sleep has started, to see it wake up.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!blockedInPoll(mainThread) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        sawPoll = blockedInPoll(mainThread);
        other.takeClipboard();
    });
    const auto start = std::chrono::steady_clock::now();
    desktop_->sleepUntilClipboardEvent(30000);
    const auto slept = std::chrono::steady_clock::now() - start;
    copier.join();
    EXPECT_TRUE(sawPoll);
    EXPECT_LT(slept, std::chrono::seconds(20)) << "woke for the change, not at the end";
    EXPECT_EQ(desktop_->changeCount(), before + 1);
    EXPECT_EQ(desktop_->changeCount(), before + 1) << "a change is counted once";
}

TEST_F(ClipboardTest, CopyInAnotherApplicationIsCountedOnlyWhenTextWasSelected) {
    TestEditor editor("CopySource");
    activate(editor);
    editor.setText("Grüße ✓");
    const std::int64_t before = desktop_->changeCount();

    desktop_->postKey(KeyCode::C, KeyFlag::Command);  // nothing selected
    desktop_->postKey(7, 0);                          // "x": the editor has handled the copy
    ASSERT_TRUE(editor.waitForText("Grüße ✓x"));
    EXPECT_EQ(desktop_->changeCount(), before);

    editor.selectAll();
    desktop_->postKey(KeyCode::C, KeyFlag::Command);
    ASSERT_TRUE(waitForChange(before));
    EXPECT_EQ(desktop_->changeCount(), before + 1);
    EXPECT_EQ(desktop_->string(), "Grüße ✓x");
}

TEST_F(ClipboardTest, OurOwnWritesMoveTheCountAtOnce) {
    const std::int64_t before = desktop_->changeCount();
    desktop_->setString("one");
    EXPECT_EQ(desktop_->changeCount(), before + 1);
    EXPECT_EQ(desktop_->string(), "one");
    desktop_->clearContents();
    EXPECT_EQ(desktop_->changeCount(), before + 2);
    EXPECT_EQ(desktop_->string(), std::nullopt);
}

TEST_F(ClipboardTest, PastedPiecesArriveEachOnceInOrder) {
    TestEditor editor("PasteTarget");
    activate(editor);
    std::string expected;
    for (const std::string piece : {"Hello", ", ", "wörld", " ✓", "!", "!"}) {
        desktop_->setString(piece);
        EXPECT_FALSE(desktop_->waitUntilPasteTaken(0)) << "nobody fetched it yet";
        desktop_->postKey(KeyCode::V, KeyFlag::Command);
        ASSERT_TRUE(desktop_->waitUntilPasteTaken(5000)) << piece;
        expected += piece;
    }
    EXPECT_TRUE(editor.waitForText(expected)) << editor.text();
}

TEST_F(ClipboardTest, OnlyFetchingTheTextCountsAsTaken) {
    desktop_->setString("fetch me");
    QProcess formats;
    formats.start("xclip", readArgs("TARGETS"));
    bool taken = false;
    ASSERT_TRUE(waitFor([&] {
        taken = desktop_->waitUntilPasteTaken(20) || taken;
        return formats.state() == QProcess::NotRunning;
    }));
    EXPECT_FALSE(taken) << "the list of formats is not the text";
    EXPECT_THAT(formats.readAllStandardOutput().toStdString(), ::testing::HasSubstr("UTF8_STRING"));

    QProcess reader;
    reader.start("xclip", readArgs("UTF8_STRING"));
    EXPECT_TRUE(desktop_->waitUntilPasteTaken(5000));
    // The paste wait runs the event loop: the reader may have finished in it.
    ASSERT_TRUE(reader.state() == QProcess::NotRunning || reader.waitForFinished(5000));
    EXPECT_EQ(reader.readAllStandardOutput().toStdString(), "fetch me");
}

// Clipboard managers, and editors that keep a paste history, fetch the text
// as soon as the owner changes, stamped with a time from before the Paste
// keystroke: taking that for the paste rewrites the clipboard under the
// target's own fetch, and the piece is lost.
TEST_F(ClipboardTest, AFetchPromptedByTheNewOwnerIsNotThePaste) {
    RawClient manager;
    const xcb_timestamp_t beforeTheWrite = manager.serverTime();
    desktop_->setString("keep a copy");
    manager.requestClipboard("UTF8_STRING", beforeTheWrite);
    bool taken = false;
    ASSERT_TRUE(waitFor([&] {
        taken = desktop_->waitUntilPasteTaken(1) || taken;
        return manager.answered();
    }));
    EXPECT_FALSE(taken) << "a copy kept by a clipboard manager is not the paste";

    // The target's fetch after the keystroke.
    manager.requestClipboard("UTF8_STRING", manager.serverTime());
    EXPECT_TRUE(desktop_->waitUntilPasteTaken(5000));
}

TEST_F(ClipboardTest, ReadsWhatAnotherClientHoldsWithoutQtsEventLoop) {
    // An image only: a change, but no text.
    QProcess image;
    image.start("xclip", {"-quiet", "-i", "-selection", "clipboard", "-t", "image/png"});
    ASSERT_TRUE(image.waitForStarted());
    std::int64_t count = desktop_->changeCount();
    image.write("\x89PNG not really");
    image.closeWriteChannel();
    ASSERT_TRUE(image.waitForBytesWritten(5000) || image.bytesToWrite() == 0);
    ASSERT_TRUE(waitForChange(count));
    EXPECT_EQ(desktop_->string(), std::nullopt);

    // Then text, while the main thread blocks as the pipeline's wait does.
    QProcess text;
    text.start("xclip", {"-quiet", "-i", "-selection", "clipboard"});
    ASSERT_TRUE(text.waitForStarted());
    count = desktop_->changeCount();
    text.write("plain text");
    text.closeWriteChannel();
    text.waitForBytesWritten(5000);
    ASSERT_TRUE(waitForChange(count));
    EXPECT_EQ(desktop_->string(), "plain text");

    image.kill();
    text.kill();
    image.waitForFinished();
    text.waitForFinished();
}

TEST_F(ClipboardTest, WritingRightAfterAForeignCopyTakesTheClipboard) {
    TestEditor editor("CopyThenWrite");
    activate(editor);
    editor.setText("theirs");
    editor.selectAll();
    const std::int64_t before = desktop_->changeCount();
    desktop_->postKey(KeyCode::C, KeyFlag::Command);
    ASSERT_TRUE(waitForChange(before));  // no Qt events meanwhile

    desktop_->setString("ours");
    QProcess reader;
    reader.start("xclip", readArgs("UTF8_STRING"));
    EXPECT_TRUE(desktop_->waitUntilPasteTaken(5000));
    // The paste wait runs the event loop: the reader may have finished in it.
    ASSERT_TRUE(reader.state() == QProcess::NotRunning || reader.waitForFinished(5000));
    EXPECT_EQ(reader.readAllStandardOutput().toStdString(), "ours");
}

}  // namespace
