#include "transform/keystrokes.h"
#include "platform/fake/fake_desktop.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>

namespace {

using ::testing::ElementsAre;

class KeystrokesTest : public ::testing::Test {
protected:
    void SetUp() override { desktop_.setFrontmost(platform::RunningApp{"editor", 1, 1}); }
    platform::FakeDesktop desktop_;
    LogCapture logs_;
};

TEST_F(KeystrokesTest, CopyThatLandsEndsTheWaitAtOnce) {
    desktop_.scriptCopy("editor", {"text", 5, true});
    EXPECT_TRUE(copySelection(desktop_, 800));
    EXPECT_EQ(desktop_.nowMs(), 5);
    EXPECT_THAT(logs_.lines(),
                ElementsAre("Эмуляция копирования", "Ожидание изменения буфера обмена"));
}

TEST_F(KeystrokesTest, CopyLandingBeforeTheWaitStartsIsNotMissed) {
    desktop_.scriptCopy("editor", {"text", 0, true});
    EXPECT_TRUE(copySelection(desktop_, 800));
}

TEST_F(KeystrokesTest, UntouchedClipboardTimesOut) {
    desktop_.scriptCopy("editor", {"text", 5, false});
    EXPECT_FALSE(copySelection(desktop_, 800));
    EXPECT_GE(desktop_.nowMs(), 800);
    EXPECT_LE(desktop_.nowMs(), 810);
    EXPECT_THAT(logs_.lines(),
                ElementsAre("Эмуляция копирования", "Ожидание изменения буфера обмена",
                            "Ожидание изменения буфера обмена: таймаут"));
}

TEST_F(KeystrokesTest, ZeroOrNegativeTimeoutFailsAtOnce) {
    for (const int timeout : {0, -5}) {
        logs_.clear();
        desktop_.changeClipboardExternally("moved");
        const auto baseline = desktop_.changeCount() - 1;
        EXPECT_FALSE(waitForPasteboardChange(desktop_, baseline, timeout));
        EXPECT_THAT(logs_.lines(), ElementsAre("Ожидание изменения буфера обмена",
                                               "Ожидание изменения буфера обмена: таймаут"));
    }
}

TEST_F(KeystrokesTest, ChangeWithoutPlainTextStillEndsTheWait) {
    desktop_.scriptCopy("editor", {std::nullopt, 3, true});
    EXPECT_TRUE(copySelection(desktop_, 800));
    EXPECT_EQ(desktop_.string(), std::nullopt);
}

}  // namespace
