// Runs against the session's real Secret Service (the test script starts an
// unlocked gnome-keyring-daemon inside a private D-Bus session).
#include "core/api_key_store.h"
#include "core/settings_keys.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What `secret-tool`, another client of the same keyring, finds for the attributes.
std::string secretToolLookup() {
    FILE* pipe =
        ::popen("secret-tool lookup service " QUILLOAI_APP_ID " account settings.apiKey", "r");
    std::string out;
    std::array<char, 256> buffer{};
    while (pipe != nullptr && std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
        out += buffer.data();
    }
    if (pipe != nullptr) {
        ::pclose(pipe);
    }
    return out;
}

class ApiKeyStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(keyring_.remove(settings::apiKey).ok)
            << "no Secret Service: run the tests through scripts/run-tests.sh";
    }
    void TearDown() override { keyring_.remove(settings::apiKey); }

    TempDir dir_;
    SettingsStore defaults_{dir_ / "defaults.json"};
    Keyring keyring_{QUILLOAI_APP_ID};
    ApiKeyStore store_{defaults_, keyring_};
};

TEST_F(ApiKeyStoreTest, WriteReadReplaceAndRemove) {
    EXPECT_EQ(store_.readAPIKey(), "");
    ASSERT_TRUE(store_.writeAPIKey("sk-first"));
    EXPECT_EQ(store_.readAPIKey(), "sk-first");
    EXPECT_EQ(secretToolLookup(), "sk-first");

    ASSERT_TRUE(store_.writeAPIKey("sk-second"));
    EXPECT_EQ(store_.readAPIKey(), "sk-second");

    ASSERT_TRUE(store_.writeAPIKey(""));
    EXPECT_EQ(store_.readAPIKey(), "");
    EXPECT_EQ(secretToolLookup(), "");
    EXPECT_FALSE(defaults_.contains(settings::apiKey));
}

TEST_F(ApiKeyStoreTest, KeyLeftInTheSettingsFileMovesIntoTheKeyring) {
    LogCapture logs;
    defaults_.setString(settings::apiKey, "sk-legacy");
    EXPECT_EQ(store_.readAPIKey(), "sk-legacy");
    EXPECT_FALSE(defaults_.contains(settings::apiKey));
    EXPECT_EQ(secretToolLookup(), "sk-legacy");
    EXPECT_EQ(store_.readAPIKey(), "sk-legacy");
    EXPECT_THAT(logs.lines(), ElementsAre("Ключ API перенесён из файла настроек в связку ключей"));
    for (const std::string& line : logs.lines()) {
        EXPECT_EQ(line.find("sk-legacy"), std::string::npos);
    }
}

TEST_F(ApiKeyStoreTest, KeyringItemWinsOverTheSettingsFile) {
    ASSERT_TRUE(store_.writeAPIKey("sk-keyring"));
    defaults_.setString(settings::apiKey, "sk-stale");
    EXPECT_EQ(store_.readAPIKey(), "sk-keyring");
}

TEST_F(ApiKeyStoreTest, FindsAKeyStoredByAnotherTool) {
    ASSERT_EQ(
        ::system(
            "printf 'sk-from-cli' | secret-tool store --label=QuilloAI service " QUILLOAI_APP_ID
            " account settings.apiKey"),
        0);
    EXPECT_EQ(store_.readAPIKey(), "sk-from-cli");
}

TEST_F(ApiKeyStoreTest, KeepsNonAsciiKeysByteForByte) {
    ASSERT_TRUE(store_.writeAPIKey("ключ-🔑"));
    EXPECT_EQ(store_.readAPIKey(), "ключ-🔑");
    EXPECT_THAT(store_.lastError(), IsEmpty());
}

}  // namespace
