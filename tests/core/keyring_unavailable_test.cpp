// Runs with no reachable D-Bus session (see tests/CMakeLists.txt): there is
// no Secret Service, so the key can be neither stored nor read.
#include "core/api_key_cache.h"
#include "core/api_key_store.h"
#include "core/settings_keys.h"
#include "providers/api_key_source.h"
#include "providers/chat_client.h"
#include "providers/error_texts.h"
#include "support/chat_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(KeyringUnavailable, NothingFallsBackToAPlainFile) {
    TempDir dir;
    SettingsStore defaults(dir / "defaults.json");
    Keyring keyring(QUILLOAI_APP_ID, std::chrono::seconds(3));
    ApiKeyStore store(defaults, keyring);
    LogCapture logs;

    EXPECT_FALSE(store.writeAPIKey("sk-new"));
    EXPECT_FALSE(defaults.contains(settings::apiKey));

    defaults.setString(settings::apiKey, "sk-legacy");
    EXPECT_EQ(store.readAPIKey(), "");
    // The old copy is not lost: it moves once a keyring answers.
    EXPECT_EQ(defaults.stringValue(settings::apiKey), "sk-legacy");
    EXPECT_FALSE(store.lastError().empty());

    EXPECT_THAT(logs.lines(),
                ElementsAre(StartsWith("Связка ключей недоступна, ключ API не сохранён: "),
                            StartsWith("Связка ключей недоступна, ключ API не прочитан: ")));
    for (const std::string& line : logs.lines()) {
        EXPECT_EQ(line.find("sk-"), std::string::npos) << line;
    }
}

// A store from the settings window says why the key could not be kept.
TEST(KeyringUnavailable, AStoreOffTheMainThreadReportsWhy) {
    TempDir dir;
    SettingsStore defaults(dir / "defaults.json");
    Keyring keyring(QUILLOAI_APP_ID, std::chrono::seconds(3));
    ApiKeyStore store(defaults, keyring);
    LogCapture logs;
    ApiKeyCache cache(store);
    std::promise<std::string> error;
    cache.storeAPIKey("sk-new", [&](const std::string& why) { error.set_value(why); });
    std::future<std::string> result = error.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(result.get().empty());
    EXPECT_FALSE(defaults.contains(settings::apiKey));
}

// A request for OpenAI says that the keyring could not be read, not that no
// key was ever stored, and sends nothing.
TEST(KeyringUnavailable, OpenAIRequestSaysTheKeyringIsUnavailable) {
    TempDir dir;
    SettingsStore defaults(dir / "defaults.json");
    defaults.setBool(settings::quilloEnabled.name, false);
    defaults.setString(settings::model.name, "gpt-4.1-nano");
    Keyring keyring(QUILLOAI_APP_ID, std::chrono::seconds(3));
    ApiKeyStore store(defaults, keyring);
    ApiKeyCache cache(store);
    CachedApiKeySource keys(cache);
    ChatServer server;
    HttpTransport transport;
    ProviderEndpoints endpoints;
    endpoints.openAIBaseURL = server.baseURL() + "/v1";
    ChatClient client(defaults, keys, transport, nullptr, endpoints);
    std::optional<ChatResult> result;
    client.sendToOpenAI("x", std::nullopt, true, nullptr, nullptr,
                        [&result](const ChatResult& r) { result = r; });
    ASSERT_TRUE(
        runEventsUntil([&] { return result.has_value(); }, std::chrono::milliseconds(20000)));
    ASSERT_FALSE(result->ok());
    const std::string text = userFacingNetworkErrorText(result->error());
    EXPECT_THAT(text, StartsWith("Связка ключей недоступна: "));
    EXPECT_GT(text.size(), std::string("Связка ключей недоступна: ").size());
    EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
