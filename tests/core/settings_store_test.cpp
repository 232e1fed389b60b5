#include "core/settings_store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::StartsWith;

class SettingsStoreTest : public ::testing::Test {
protected:
    // A store whose file holds `object` as it would be written by hand.
    SettingsStore storeWith(const json& object) {
        writeFile(file_, object.dump());
        return SettingsStore(file_);
    }

    TempDir dir_;
    std::filesystem::path file_ = dir_ / "quilloai" / "defaults.json";
};

TEST_F(SettingsStoreTest, ValuesKeepTheirKindInTheFile) {
    SettingsStore store(file_);
    ASSERT_TRUE(store.setBool("settings.priority", false));
    ASSERT_TRUE(store.setInteger("settings.hotkeyKeyCode", 49));
    ASSERT_TRUE(store.setString("settings.model", "gpt-4.1-nano"));
    ASSERT_TRUE(store.setData("settings.queries", Bytes{'[', ']'}));

    const json stored = json::parse(readFile(file_));
    EXPECT_EQ(stored, (json{{"settings.priority", false},
                            {"settings.hotkeyKeyCode", 49},
                            {"settings.model", "gpt-4.1-nano"},
                            {"settings.queries", {{"data", "W10="}}}}));
    struct stat info {};
    ASSERT_EQ(::stat(file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    SettingsStore reread(file_);
    EXPECT_EQ(reread.boolValue("settings.priority"), false);
    EXPECT_EQ(reread.uint32Value("settings.hotkeyKeyCode"), 49u);
    EXPECT_EQ(reread.stringValue("settings.model"), "gpt-4.1-nano");
    EXPECT_EQ(reread.dataValue("settings.queries"), (Bytes{'[', ']'}));
}

TEST_F(SettingsStoreTest, BooleanReadingOfEveryKind) {
    struct Case {
        json stored;
        bool expected;
    };
    const std::vector<Case> cases = {
        {true, true},
        {false, false},
        {1, true},
        {0, false},
        {-3, true},
        {0.5, true},
        {0.0, false},
        {"YES", true},
        {"yes", true},
        {"true", true},
        {"T", true},
        {"NO", false},
        {"false", false},
        {"0", false},
        {"007", true},
        {"  +9", true},
        {"-0", false},
        {"", false},
        {"on", false},
        {json::array(), false},
        {json{{"data", "AQ=="}}, false},
    };
    for (const Case& c : cases) {
        SettingsStore store = storeWith({{"k", c.stored}});
        EXPECT_EQ(store.boolValue("k"), c.expected) << c.stored.dump();
        EXPECT_TRUE(store.contains("k"));
    }
    EXPECT_EQ(storeWith(json::object()).boolValue("k"), std::nullopt);
}

TEST_F(SettingsStoreTest, IntegersMustBeNumbersReadAsUnsigned32Bit) {
    struct Case {
        json stored;
        std::optional<std::uint32_t> expected;
    };
    const std::vector<Case> cases = {
        {49, 49u},
        {-1, 4294967295u},
        {4294967296LL + 5, 5u},
        {3.9, 3u},
        {"49", std::nullopt},
        {true, std::nullopt},
        {json{{"data", "MQ=="}}, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(storeWith({{"k", c.stored}}).uint32Value("k"), c.expected) << c.stored.dump();
    }
}

TEST_F(SettingsStoreTest, TextsAndDataOnlyFromTheirOwnKind) {
    SettingsStore store = storeWith({{"number", 5},
                                     {"text", "x"},
                                     {"data", {{"data", "AAEC"}}},
                                     {"badData", {{"data", "%%%"}}},
                                     {"notData", {{"bytes", "AAEC"}}}});
    EXPECT_EQ(store.stringValue("number"), std::nullopt);
    EXPECT_EQ(store.stringValue("text"), "x");
    EXPECT_EQ(store.stringValue("data"), std::nullopt);
    EXPECT_EQ(store.dataValue("text"), std::nullopt);
    EXPECT_EQ(store.dataValue("data"), (Bytes{0, 1, 2}));
    EXPECT_EQ(store.dataValue("badData"), std::nullopt);
    EXPECT_EQ(store.dataValue("notData"), std::nullopt);
}

TEST_F(SettingsStoreTest, RemoveDeletesTheKey) {
    SettingsStore store(file_);
    store.setBool("settings.streamingPaste", false);
    ASSERT_TRUE(store.remove("settings.streamingPaste"));
    EXPECT_FALSE(store.contains("settings.streamingPaste"));
    EXPECT_FALSE(SettingsStore(file_).contains("settings.streamingPaste"));
}

TEST_F(SettingsStoreTest, SeesEditsMadeOnDiskWhileRunning) {
    SettingsStore store(file_);
    store.setString("settings.model", "a");
    EXPECT_EQ(store.stringValue("settings.model"), "a");
    writeFile(file_, R"({"settings.model": "edited by hand"})");
    EXPECT_EQ(store.stringValue("settings.model"), "edited by hand");
    store.setBool("settings.priority", true);
    EXPECT_EQ(SettingsStore(file_).stringValue("settings.model"), "edited by hand");
}

TEST_F(SettingsStoreTest, UnreadableFileIsKeptAsideAndLogged) {
    LogCapture logs;
    writeFile(file_, "{ not json");
    SettingsStore store(file_);
    EXPECT_FALSE(store.contains("settings.model"));
    ASSERT_TRUE(store.setString("settings.model", "m"));

    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(file_.parent_path())) {
        if (entry.path().filename().string().rfind("defaults.json.corrupt-", 0) == 0) {
            aside.push_back(entry.path());
        }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(aside[0]), "{ not json");
    EXPECT_THAT(logs.lines(), ElementsAre(StartsWith("Файл настроек не читается, отложен как ")));
    EXPECT_EQ(SettingsStore(file_).stringValue("settings.model"), "m");
}

// A writer killed at any moment leaves either the old or a new complete file.
TEST_F(SettingsStoreTest, SurvivesACrashMidWrite) {
    SettingsStore(file_).setString("round", "0");
    const std::string bulk(256 * 1024, 'q');
    for (int attempt = 0; attempt < 15; ++attempt) {
        int progress[2];
        ASSERT_EQ(::pipe(progress), 0);
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            ::close(progress[0]);
            SettingsStore store(file_);
            for (int round = 1;; ++round) {
                store.setString("bulk", bulk);
                store.setString("round", std::to_string(round));
                const char tick = 't';
                (void)::write(progress[1], &tick, 1);
            }
        }
        ::close(progress[1]);
        struct KillOnExit {
            pid_t pid;
            ~KillOnExit() {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        };
        {
            KillOnExit guard{writer};
            // Let the writer finish a few rounds, then kill it wherever it is.
            char tick;
            for (int seen = 0; seen < 1 + attempt % 4; ++seen) {
                ASSERT_EQ(::read(progress[0], &tick, 1), 1);
            }
        }
        ::close(progress[0]);

        const json stored = json::parse(readFile(file_), nullptr, false);
        ASSERT_FALSE(stored.is_discarded()) << "attempt " << attempt;
        ASSERT_TRUE(stored.contains("round"));
        if (stored.contains("bulk")) {
            EXPECT_EQ(stored["bulk"], bulk);
        }
    }
}

TEST(Base64, RoundTripsEveryLength) {
    Bytes bytes;
    for (int n = 0; n < 40; ++n) {
        EXPECT_EQ(decodeBase64(encodeBase64(bytes)), bytes) << n;
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 200));
    }
    EXPECT_EQ(encodeBase64(Bytes{'M', 'a', 'n'}), "TWFu");
    EXPECT_EQ(encodeBase64(Bytes{'M'}), "TQ==");
    EXPECT_EQ(decodeBase64("TQ="), std::nullopt);
    EXPECT_EQ(decodeBase64("T=Q="), std::nullopt);
}

}  // namespace
