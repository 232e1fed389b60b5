// The settings file rewritten in place by another program (truncated, half
// written, a pause, the rest) while the user runs transforms: the store never
// takes it for broken, and every transform runs with the user's settings.
#include "hotkeys/hotkey_keys.h"
#include "support/pipeline_fixture.h"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::Not;
using ::testing::StartsWith;

class SettingsInPlaceTest : public PipelineFixture {
protected:
    void SetUp() override {
        if (!setUpWithHotkeys()) {
            return;
        }
        setStreaming(false);
        server_.setDefaultResponse(ScriptedResponse::body(200, wholeAnswer("Fixed.")));
    }
    void TearDown() override {
        stopWriter();
        PipelineFixture::TearDown();
    }

    // What another program does over and over until stopped: writes `text`
    // into the settings file itself, in two halves 20 ms apart.
    void startWriter(const std::string& text) {
        writer_ = std::thread([this, text] {
            const std::string path = defaults_.path().string();
            const std::size_t half = text.size() / 2;
            while (!stop_) {
                const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
                if (fd < 0) {
                    failedOpens_++;
                    return;
                }
                (void)!::write(fd, text.data(), half);
                const struct timespec pause { 0, 20'000'000 };
                ::nanosleep(&pause, nullptr);
                (void)!::write(fd, text.data() + half, text.size() - half);
                ::close(fd);
                writes_++;
            }
        });
    }
    void stopWriter() {
        stop_ = true;
        if (writer_.joinable()) {
            writer_.join();
        }
    }

    std::thread writer_;
    std::atomic<bool> stop_{false};
    std::atomic<int> writes_{0};
    std::atomic<int> failedOpens_{0};
};

TEST_F(SettingsInPlaceTest, TransformsKeepTheUsersSettingsWhileAnotherProgramWritesThem) {
    // The user's own settings, as the other program keeps writing them.
    nlohmann::json settings = nlohmann::json::parse(readFile(defaults_.path()));
    settings[settings::model.name] = "gpt-user";
    const std::string text = settings.dump(2) + "\n";
    writeFile(defaults_.path(), text);
    ASSERT_EQ(settings::read(defaults_, settings::model), "gpt-user");

    startWriter(text);
    constexpr int kTransforms = 30;
    for (int run = 1; run <= kTransforms; ++run) {
        const std::size_t pastes = desktop_.pastes("editor").size();
        ASSERT_TRUE(desktop_.pressHotkey(kActionHotkeyCodes[0], kActionHotkeyModifiers));
        ASSERT_TRUE(waitFor([&] { return desktop_.pastes("editor").size() > pastes; }, 10))
            << "transform " << run << " pasted nothing";
        ASSERT_TRUE(waitForTransformEnd()) << "transform " << run;
    }
    // The other program went on long enough for the store's second reading.
    ASSERT_TRUE(waitFor([this] { return writes_ >= 60; }, 0, 20000));
    stopWriter();
    EXPECT_EQ(failedOpens_, 0);

    EXPECT_THAT(desktop_.pastes("editor"), Each(std::string("Fixed.")));
    ASSERT_EQ(server_.requestCount(), static_cast<std::size_t>(kTransforms));
    for (std::size_t n = 0; n < server_.requestCount(); ++n) {
        const auto body = nlohmann::json::parse(server_.requests().at(n).body);
        EXPECT_EQ(body["model"], "gpt-user") << "request " << n;
    }
    for (const auto& entry : std::filesystem::directory_iterator(defaults_.path().parent_path())) {
        EXPECT_THAT(entry.path().filename().string(), Not(StartsWith("defaults.json.")))
            << "set aside or left behind";
    }
    EXPECT_THAT(logs_.lines(), Not(Contains(StartsWith("Файл настроек не читается"))));
    EXPECT_EQ(readFile(defaults_.path()), text);
    EXPECT_EQ(settings::read(defaults_, settings::model), "gpt-user");
}

}  // namespace
