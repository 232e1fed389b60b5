// The API key when the keyring is locked at launch (a login that unlocks it
// later): the test session's default collection is locked and unlocked for
// real (support/keyring_lock.h), so these tests run alone.
#include "core/api_key_cache.h"
#include "core/api_key_store.h"
#include "core/keyring_secret.h"
#include "core/keyring_watch.h"
#include "core/settings_keys.h"
#include "providers/api_key_source.h"
#include "providers/chat_client.h"
#include "providers/error_texts.h"
#include "support/chat_server.h"
#include "support/keyring_lock.h"
#include "support/temp_dir.h"
#include "support/test_session.h"
#include "support/wait_until.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kKey = "sk-stored-before-login";

class KeyringLockedAtLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        QUILLO_REQUIRE_TEST_SESSION();
        ASSERT_TRUE(keyring_.remove(settings::apiKey).ok);
        ASSERT_TRUE(keyring_.store(settings::apiKey, "QuilloAI", kKey).ok);
        std::string error;
        ASSERT_TRUE(test_keyring::lockDefaultCollection(&error)) << error;
        defaults_.setBool(settings::quilloEnabled.name, false);
        defaults_.setString(settings::model.name, "gpt-4.1-nano");
        server_.setDefaultResponse(ScriptedResponse::body(
            200, R"({"choices":[{"message":{"role":"assistant","content":"Готово"}}]})"));
    }
    void TearDown() override {
        std::string error;
        EXPECT_TRUE(test_keyring::unlockDefaultCollection(&error)) << error;
        keyring_.remove(settings::apiKey);
    }

    // The key and the keyring's error as the cache hands them out.
    static std::pair<std::string, std::string> keyOf(ApiKeyCache& cache) {
        auto handed = std::make_shared<std::promise<std::pair<std::string, std::string>>>();
        auto future = handed->get_future();
        cache.withAPIKeyOrError([handed](const std::string& key, const std::string& error) {
            handed->set_value({key, error});
        });
        EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
        return future.get();
    }

    // One OpenAI request, as a transform makes it; its result.
    std::optional<ChatResult> transform(ApiKeySource& keys) {
        ProviderEndpoints endpoints;
        endpoints.openAIBaseURL = server_.baseURL() + "/v1";
        ChatClient client(defaults_, keys, transport_, nullptr, endpoints);
        std::optional<ChatResult> result;
        client.sendToOpenAI("текст", std::nullopt, false, nullptr, nullptr,
                            [&result](const ChatResult& r) { result = r; });
        EXPECT_TRUE(
            runEventsUntil([&] { return result.has_value(); }, std::chrono::milliseconds(20000)));
        return result;
    }

    TempDir dir_;
    SettingsStore defaults_{dir_ / "defaults.json"};
    Keyring keyring_{QUILLOAI_APP_ID};
    ApiKeyStore store_{defaults_, keyring_};
    ChatServer server_;
    HttpTransport transport_;
};

// Each way the key comes in once the collection is unlocked: the next
// transform asks the keyring again, the collection's Locked signal does, or
// the pause after the failed read runs out. Only the way under test can
// explain the read: the others are far off or absent.
TEST_F(KeyringLockedAtLaunch, TheKeyIsReadOnceTheKeyringIsUnlocked) {
    enum class Way { NextTransform, UnlockSignal, Pause };
    struct Case {
        const char* name;
        Way way;
    };
    const Case cases[] = {
        {"NextTransform", Way::NextTransform},
        {"UnlockSignal", Way::UnlockSignal},
        {"Pause", Way::Pause},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        ASSERT_TRUE(test_keyring::lockDefaultCollection(&error)) << error;
        const std::size_t requestsBefore = server_.requestCount();
        ApiKeyCache::Timing timing;
        timing.firstRetry = c.way == Way::Pause ? 300ms : 10min;
        timing.longestRetry = std::max(timing.firstRetry, 600ms);
        ApiKeyCache cache(store_, timing);
        CachedApiKeySource keys(cache);
        std::unique_ptr<KeyringWatch> watch;
        if (c.way == Way::UnlockSignal) {
            watch = std::make_unique<KeyringWatch>([&cache] { cache.refresh(); });
            ASSERT_TRUE(runEventsUntil([&] { return watch->watching(); },
                                       std::chrono::milliseconds(10000)));
        }

        // The launch read found the collection locked: no key, and why.
        const auto [lockedKey, lockedError] = keyOf(cache);
        EXPECT_THAT(lockedKey, IsEmpty());
        EXPECT_THAT(lockedError, HasSubstr("locked"));

        ASSERT_TRUE(test_keyring::unlockDefaultCollection(&error)) << error;
        if (c.way != Way::NextTransform) {
            // Read again without anything asking for the key.
            EXPECT_TRUE(runEventsUntil([&] { return cache.lastError().empty(); },
                                       std::chrono::milliseconds(10000)))
                << cache.lastError();
        }
        const std::optional<ChatResult> result = transform(keys);
        ASSERT_TRUE(result);
        ASSERT_TRUE(result->ok()) << userFacingNetworkErrorText(result->error());
        EXPECT_EQ(result->text(), "Готово");
        ASSERT_EQ(server_.requestCount(), requestsBefore + 1);
        EXPECT_EQ(server_.requests().back().header("Authorization"),
                  std::optional<std::string>(std::string("Bearer ") + kKey));
    }
}

// While the collection stays locked, a transform says so and sends nothing.
TEST_F(KeyringLockedAtLaunch, StillLockedATransformSaysWhyAndSendsNothing) {
    ApiKeyCache::Timing timing;
    timing.firstRetry = 10min;
    ApiKeyCache cache(store_, timing);
    CachedApiKeySource keys(cache);
    const std::optional<ChatResult> result = transform(keys);
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->ok());
    EXPECT_THAT(userFacingNetworkErrorText(result->error()),
                HasSubstr("Связка ключей недоступна: the keyring is locked"));
    EXPECT_EQ(server_.requestCount(), 0u);
}

// The RemoteDesktop restore token an earlier version left in the settings
// file stays there while the keyring is locked (so it is never lost), and
// moves at the next start once the keyring takes it.
TEST_F(KeyringLockedAtLaunch, ARestoreTokenInTheSettingsFileMovesOnceTheKeyringTakesIt) {
    const std::string name = settings::remoteDesktopRestoreToken.name;
    const Keyring keyring(QUILLOAI_APP_ID);
    defaults_.setString(name, "restore-token-in-file");
    const auto readBack = [&keyring, &name](KeyringSecret& secret) {
        auto read = std::make_shared<std::promise<std::string>>();
        auto future = read->get_future();
        secret.read([read](const std::string& value) { read->set_value(value); });
        EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
        return future.get();
    };
    {
        KeyringSecret secret(keyring, name, "QuilloAI: test", "токен");
        secret.moveFromSettings(defaults_, name);
        EXPECT_EQ(readBack(secret), "");
        EXPECT_EQ(defaults_.stringValue(name), std::optional<std::string>("restore-token-in-file"));
    }
    std::string error;
    ASSERT_TRUE(test_keyring::unlockDefaultCollection(&error)) << error;
    {
        KeyringSecret secret(keyring, name, "QuilloAI: test", "токен");
        secret.moveFromSettings(defaults_, name);
        EXPECT_EQ(readBack(secret), "restore-token-in-file");
        EXPECT_FALSE(defaults_.contains(name));
    }
    EXPECT_TRUE(keyring.remove(name).ok);
}

}  // namespace
