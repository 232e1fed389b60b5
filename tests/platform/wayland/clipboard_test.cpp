// The clipboard and the selection through wlr-data-control, with wl-copy and
// wl-paste (wl-clipboard) as the other application.
#include "wayland/wayland_fixture.h"

namespace {

const std::string kText = "Привет, wörld ✓ \"quoted\" $HOME\nsecond line";

class WaylandClipboardTest : public WaylandTest {};

// Our text read back by another client, from the clipboard and from the
// selection; the change count moves with our own writes.
TEST_F(WaylandClipboardTest, OurTextIsReadByAnotherClient) {
    struct Case {
        const char* name;
        bool primary;
    };
    for (const Case& c : {Case{"clipboard", false}, Case{"primary", true}}) {
        SCOPED_TRACE(c.name);
        const std::int64_t before = desktop_->changeCount();
        const std::string text = kText + " " + c.name;
        if (c.primary) {
            setSelection(text);
        } else {
            setClipboard(text);
            EXPECT_TRUE(awaitChange(before, 5000));
        }
        std::vector<std::string> paste{"wl-paste", "--no-newline"};
        if (c.primary) {
            paste.push_back("--primary");
        }
        const auto read = runClient(paste);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->status, 0);
        EXPECT_EQ(read->out, text);
        // Our own clipboard text is answered without a trip through the
        // compositor; our own primary text is nobody's selection.
        if (c.primary) {
            EXPECT_EQ(readSelection(), std::nullopt);
        } else {
            EXPECT_EQ(readClipboard(), text);
        }
    }
}

// Another client's text, read by us from either place; the clipboard's
// change count moves on its write.
TEST_F(WaylandClipboardTest, AnotherClientsTextIsRead) {
    struct Case {
        const char* name;
        bool primary;
    };
    for (const Case& c : {Case{"clipboard", false}, Case{"primary", true}}) {
        SCOPED_TRACE(c.name);
        const std::string text = kText + " from wl-copy " + c.name;
        const std::int64_t before = desktop_->changeCount();
        std::vector<std::string> copy{"wl-copy", "--foreground"};
        if (c.primary) {
            copy.push_back("--primary");
        }
        copy.push_back("--");
        copy.push_back(text);
        RunningClient wlCopy(copy);
        if (c.primary) {
            EXPECT_TRUE(runEventsUntil([&] {
                const auto read = readSelection();
                return read && *read == text;
            }));
        } else {
            ASSERT_TRUE(awaitChange(before, 10000));
            EXPECT_EQ(readClipboard(), text);
        }
    }
}

TEST_F(WaylandClipboardTest, ChangeWaitEndsWithTheChangeOrTheBound) {
    const std::int64_t baseline = desktop_->changeCount();
    EXPECT_FALSE(awaitChange(baseline, 200));
    RunningClient wlCopy({"wl-copy", "--foreground", "--", "moved"});
    EXPECT_TRUE(awaitChange(baseline, 10000));
    EXPECT_GT(desktop_->changeCount(), baseline);
}

TEST_F(WaylandClipboardTest, ClearedClipboardHoldsNoText) {
    setClipboard("to be cleared");
    const std::int64_t before = desktop_->changeCount();
    clearClipboard();
    EXPECT_TRUE(awaitChange(before, 5000));
    EXPECT_EQ(readClipboard(), std::nullopt);
    const auto read = runClient({"wl-paste", "--no-newline"});
    ASSERT_TRUE(read);
    EXPECT_NE(read->status, 0);
    EXPECT_EQ(read->out, "");
}

// A reader that fetched our text is the paste taken; nobody reading is not.
TEST_F(WaylandClipboardTest, PasteTakenOnlyWhenAnotherClientReadIt) {
    setClipboard("nobody reads this");
    Answer<bool> untouched;
    desktop_->waitUntilPasteTaken(1, 300, untouched.callback());
    ASSERT_TRUE(untouched.wait(5000));
    EXPECT_FALSE(untouched.value());

    setClipboard("a paste");
    Answer<bool> taken;
    desktop_->waitUntilPasteTaken(1, 5000, taken.callback());
    const auto read = runClient({"wl-paste", "--no-newline"});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->out, "a paste");
    ASSERT_TRUE(taken.wait(10000));
    EXPECT_TRUE(taken.value());

    // A fetch made before the wait counts too.
    setClipboard("read first");
    ASSERT_TRUE(runClient({"wl-paste", "--no-newline"}));
    Answer<bool> before;
    desktop_->waitUntilPasteTaken(1, 5000, before.callback());
    ASSERT_TRUE(before.wait(10000));
    EXPECT_TRUE(before.value());
}

// A text larger than a pipe holds is served without stopping our loop.
TEST_F(WaylandClipboardTest, LargeTextTravelsBothWays) {
    std::string large;
    for (int i = 0; large.size() < 1'000'000; ++i) {
        large += "строка " + std::to_string(i) + "\n";
    }
    setClipboard(large);
    const auto read = runClient({"wl-paste", "--no-newline"});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->out.size(), large.size());
    EXPECT_EQ(read->out, large);
}

}  // namespace
