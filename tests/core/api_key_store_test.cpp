// Runs against the session's real Secret Service (the test script starts an
// unlocked gnome-keyring-daemon inside a private D-Bus session).
#include "core/api_key_store.h"
#include "core/api_key_cache.h"
#include "core/keyring_secret.h"
#include "core/keyring_watch.h"
#include "core/settings_keys.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_session.h"
#include "support/wait_until.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What `secret-tool`, another client of the same keyring, finds for the attributes.
std::string secretToolLookup() {
    // Reads what the lookup prints through a shell pipe. If popen fails, pipe is null, the loop
    // never runs and the result is the empty string, the same answer as a lookup that finds no
    // item.
    FILE* pipe =
        ::popen("secret-tool lookup service " QUILLOAI_APP_ID " account settings.apiKey", "r");
    std::string out;
    std::array<char, 256> buffer{};
    // fgets stops at a newline or after 255 bytes, so longer output arrives in pieces that are
    // appended in order; the tests compare the whole joined output with the key, so any extra
    // character fails them.
    while (pipe != nullptr && std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
        out += buffer.data();
    }
    // pclose is only called on a stream that was opened; it also waits for the child, so no
    // secret-tool process outlives the call.
    if (pipe != nullptr) {
        ::pclose(pipe);
    }
    return out;
}

// Each test gets a fresh temporary settings file, but the keyring is the session's shared one, so
// the API key item is removed both before and after every test.
class ApiKeyStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        QUILLO_REQUIRE_TEST_SESSION();
        // A failed removal is read as no reachable Secret Service. Since the item is usually
        // absent here, removing a missing item has to report ok for any test to run.
        ASSERT_TRUE(keyring_.remove(settings::apiKey).ok)
            << "no Secret Service: run the tests through scripts/run-tests.sh";
    }
    // The result is ignored, so a cleanup that fails adds no failure of its own.
    void TearDown() override { keyring_.remove(settings::apiKey); }

    TempDir dir_;
    SettingsStore defaults_{dir_ / "defaults.json"};
    Keyring keyring_{QUILLOAI_APP_ID};
    // Declared after defaults_ and keyring_ because members are built in declaration order and the
    // store takes both.
    ApiKeyStore store_{defaults_, keyring_};
};

TEST_F(ApiKeyStoreTest, WriteReadReplaceAndRemove) {
    EXPECT_EQ(store_.readAPIKey(), "");
    ASSERT_TRUE(store_.writeAPIKey("sk-first"));
    EXPECT_EQ(store_.readAPIKey(), "sk-first");
    EXPECT_EQ(secretToolLookup(), "sk-first");

    ASSERT_TRUE(store_.writeAPIKey("sk-second"));
    EXPECT_EQ(store_.readAPIKey(), "sk-second");

    // Writing the empty string removes the key: the store, secret-tool and the settings file all
    // find nothing afterwards.
    ASSERT_TRUE(store_.writeAPIKey(""));
    EXPECT_EQ(store_.readAPIKey(), "");
    EXPECT_EQ(secretToolLookup(), "");
    EXPECT_FALSE(defaults_.contains(settings::apiKey));
}

TEST_F(ApiKeyStoreTest, KeyLeftInTheSettingsFileMovesIntoTheKeyring) {
    LogCapture logs;
    // Put straight into the settings file, bypassing the store, where an earlier layout would have
    // left it.
    defaults_.setString(settings::apiKey, "sk-legacy");
    EXPECT_EQ(store_.readAPIKey(), "sk-legacy");
    EXPECT_FALSE(defaults_.contains(settings::apiKey));
    EXPECT_EQ(secretToolLookup(), "sk-legacy");
    // The settings file no longer holds the key, so this second read can only have found it in the
    // keyring.
    EXPECT_EQ(store_.readAPIKey(), "sk-legacy");
    // ElementsAre with one element means exactly one line: the second read does not log the move
    // again.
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
    // printf adds no newline, so the stored secret is exactly the text expected below.
    ASSERT_EQ(
        ::system(
            "printf 'sk-from-cli' | secret-tool store --label=QuilloAI service " QUILLOAI_APP_ID
            " account settings.apiKey"),
        0);
    EXPECT_EQ(store_.readAPIKey(), "sk-from-cli");
}

// A key goes into a request header as it is: one with bytes outside
// printable ASCII is refused, and the key stored before stays.
TEST_F(ApiKeyStoreTest, RefusesANonAsciiKeyAndKeepsTheOneBefore) {
    ASSERT_TRUE(store_.writeAPIKey("sk-before"));
    // The refused write returns false and sets kInvalidKeyText, and the earlier key still reads
    // back, so a refusal leaves the existing item in place.
    EXPECT_FALSE(store_.writeAPIKey("ключ-🔑"));
    EXPECT_EQ(store_.lastError(), ApiKeyStore::kInvalidKeyText);
    EXPECT_EQ(store_.readAPIKey(), "sk-before");
}

// --- the key kept in memory

class ApiKeyCacheTest : public ApiKeyStoreTest {
protected:
    struct Handed {
        std::string key;
        bool onCallingThread = false;
    };

    // What the cache hands out, and whether it did so inside the call.
    static Handed keyOf(ApiKeyCache& cache) {
        // The promise is shared with the callback, which may run on another thread; because the
        // calling thread then blocks in wait_for, a true onCallingThread means the callback ran
        // before withAPIKey returned.
        auto handed = std::make_shared<std::promise<Handed>>();
        std::future<Handed> future = handed->get_future();
        const std::thread::id caller = std::this_thread::get_id();
        cache.withAPIKey([handed, caller](const std::string& key) {
            handed->set_value({key, std::this_thread::get_id() == caller});
        });
        // If the 20 s run out, a failure is recorded, but get() below still blocks until a value
        // arrives.
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return future.get();
    }

    static void storeWithSecretTool(const std::string& key) {
        const std::string item = "service " QUILLOAI_APP_ID " account settings.apiKey";
        // The store runs only if the clear succeeds; the key is pasted inside single quotes, so it
        // must contain no quote.
        const std::string command = "secret-tool clear " + item + " && printf '" + key +
                                    "' | secret-tool store --label=QuilloAI " + item;
        ASSERT_EQ(::system(command.c_str()), 0);
    }
};

TEST_F(ApiKeyCacheTest, FirstReadRunsOnItsOwnThreadThenTheKeyIsAtHand) {
    struct Case {
        const char* name;
        std::optional<std::string> inKeyring;
        std::optional<std::string> inSettingsFile;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"KeyringItem", "sk-keyring", std::nullopt, "sk-keyring"},
        {"LeftInTheSettingsFile", std::nullopt, "sk-legacy", "sk-legacy"},
        {"Nothing", std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts without a keyring item; the settings file needs no reset, since each
        // case ends with its key gone from it, as checked below.
        ASSERT_TRUE(keyring_.remove(settings::apiKey).ok);
        if (c.inKeyring) {
            ASSERT_TRUE(store_.writeAPIKey(*c.inKeyring));
        }
        if (c.inSettingsFile) {
            defaults_.setString(settings::apiKey, *c.inSettingsFile);
        }
        // A new cache per case, so the first hand-out is never served from memory.
        ApiKeyCache cache(store_);
        const Handed first = keyOf(cache);
        EXPECT_EQ(first.key, c.expected);
        EXPECT_FALSE(first.onCallingThread);
        const Handed second = keyOf(cache);
        EXPECT_EQ(second.key, c.expected);
        EXPECT_TRUE(second.onCallingThread);
        EXPECT_FALSE(defaults_.contains(settings::apiKey));
    }
}

TEST_F(ApiKeyCacheTest, WritesChangeMemoryAndKeyring) {
    ApiKeyCache cache(store_);
    EXPECT_EQ(keyOf(cache).key, "");
    // writeAPIKey returns after the keyring write and also updates memory, so the next hand-out
    // runs on the calling thread.
    ASSERT_TRUE(cache.writeAPIKey("sk-written"));
    const Handed written = keyOf(cache);
    EXPECT_EQ(written.key, "sk-written");
    EXPECT_TRUE(written.onCallingThread);
    EXPECT_EQ(secretToolLookup(), "sk-written");

    ASSERT_TRUE(cache.writeAPIKey(""));
    EXPECT_EQ(keyOf(cache).key, "");
    EXPECT_EQ(secretToolLookup(), "");
    EXPECT_THAT(cache.lastError(), IsEmpty());
}

// The settings window stores a key on every keystroke: never on the calling
// thread, the latest keystroke wins, and a transform's key waits for it.
TEST_F(ApiKeyCacheTest, StoresRunOffTheCallingThreadAndTheLatestKeyWins) {
    ApiKeyCache cache(store_);
    EXPECT_EQ(keyOf(cache).key, "");
    auto stored = std::make_shared<std::promise<std::pair<std::string, bool>>>();
    const std::thread::id caller = std::this_thread::get_id();
    // Two stores in a row with no callback on the first; the hand-out asked for before either
    // finishes must still yield the later key, "sk-ab".
    cache.storeAPIKey("sk-a", {});
    cache.storeAPIKey("sk-ab", [stored, caller](const std::string& error) {
        stored->set_value({error, std::this_thread::get_id() == caller});
    });
    EXPECT_EQ(keyOf(cache).key, "sk-ab") << "the key handed out waits for the store";
    std::future<std::pair<std::string, bool>> result = stored->get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto [error, onCallingThread] = result.get();
    EXPECT_THAT(error, IsEmpty());
    EXPECT_FALSE(onCallingThread);
    EXPECT_EQ(secretToolLookup(), "sk-ab");

    // By the time keyOf returns the empty key, the removal has also reached the keyring, as
    // secret-tool confirms.
    cache.storeAPIKey("", {});
    EXPECT_EQ(keyOf(cache).key, "");
    EXPECT_EQ(secretToolLookup(), "");
}

TEST_F(ApiKeyCacheTest, RefreshSeesWhatAnotherProgramStored) {
    ApiKeyCache cache(store_);
    ASSERT_TRUE(cache.writeAPIKey("sk-old"));
    // Changes the keyring behind the cache, which keeps "sk-old" in memory until refreshed.
    storeWithSecretTool("sk-from-cli");
    // Without a refresh the memory is not asked to change.
    EXPECT_EQ(keyOf(cache).key, "sk-old");

    cache.refresh();
    const Handed refreshed = keyOf(cache);
    EXPECT_EQ(refreshed.key, "sk-from-cli");
    EXPECT_FALSE(refreshed.onCallingThread);

    ASSERT_TRUE(Keyring(QUILLOAI_APP_ID).remove(settings::apiKey).ok);
    // Two refreshes in a row still settle on one answer: the empty key after the removal.
    cache.refresh();
    cache.refresh();
    EXPECT_EQ(keyOf(cache).key, "");
}

// What makes a key stored with secret-tool reach the next transform: the
// Secret Service's own signals, while nothing polls.
TEST_F(ApiKeyCacheTest, AKeyStoredByAnotherProgramIsReadAgainAtOnce) {
    ApiKeyCache cache(store_);
    ASSERT_TRUE(cache.writeAPIKey("sk-old"));
    int changes = 0;
    // The watch's callback counts signals and refreshes the cache; runEventsUntil runs the event
    // loop that delivers them.
    const KeyringWatch watch([&] {
        ++changes;
        cache.refresh();
    });
    // The item is only stored once the watch is subscribed, so its signal cannot be missed.
    ASSERT_TRUE(runEventsUntil([&] { return watch.watching(); }, std::chrono::seconds(10)))
        << "the session bus was not reached";

    storeWithSecretTool("sk-from-cli");
    ASSERT_TRUE(runEventsUntil([&] { return changes > 0; }, std::chrono::seconds(10)))
        << "no signal for the stored item";
    EXPECT_EQ(keyOf(cache).key, "sk-from-cli");

    // Snapshot so the wait below needs a signal caused by the removal itself, not an earlier one.
    const int before = changes;
    ASSERT_TRUE(Keyring(QUILLOAI_APP_ID).remove(settings::apiKey).ok);
    ASSERT_TRUE(runEventsUntil([&] { return changes > before; }, std::chrono::seconds(10)))
        << "no signal for the removal";
    EXPECT_EQ(keyOf(cache).key, "");
}

// --- the RemoteDesktop restore token

// Moved once from the settings file (which backups copy) into an item of
// its own; the file no longer holds it, and nothing of it reaches the log.
TEST_F(ApiKeyStoreTest, TheRestoreTokenMovesFromTheSettingsFileIntoTheKeyring) {
    // The token has its own item, separate from the API key item SetUp and TearDown handle, so it
    // is removed here at the start and end.
    const std::string name = settings::remoteDesktopRestoreToken.name;
    ASSERT_TRUE(keyring_.remove(name).ok);
    LogCapture logs;
    defaults_.setString(name, "restore-token-old");
    const auto readBack = [](KeyringSecret& secret) {
        auto read = std::make_shared<std::promise<std::string>>();
        auto future = read->get_future();
        secret.read([read](const std::string& value) { read->set_value(value); });
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return future.get();
    };
    {
        KeyringSecret secret(keyring_, name, "QuilloAI: test", "токен");
        secret.moveFromSettings(defaults_, name);
        EXPECT_EQ(readBack(secret), "restore-token-old");
        EXPECT_FALSE(defaults_.contains(name));
        secret.write("restore-token-new");
        EXPECT_EQ(readBack(secret), "restore-token-new");
        // A second start finds nothing to move and keeps the keyring's token.
        secret.moveFromSettings(defaults_, name);
        EXPECT_EQ(readBack(secret), "restore-token-new");
    }
    EXPECT_EQ(keyring_.lookup(name).value, std::optional<std::string>("restore-token-new"));
    const std::string text = readFile(dir_ / "defaults.json");
    // Searching for "restore-token" covers the old and the new value, since both begin with it.
    EXPECT_EQ(text.find("restore-token"), std::string::npos) << text;
    // One line only: the second moveFromSettings logged nothing, and the line names the secret's
    // description, not its value.
    EXPECT_THAT(logs.lines(), ElementsAre("Перенесён из файла настроек в связку ключей: токен"));
    EXPECT_TRUE(keyring_.remove(name).ok);
}

}  // namespace
