/*
 * Checks the typed keys in settings. read returns a key's default when the store lacks the key,
 * after it was removed, or when it holds a value of another kind; otherwise it returns the stored
 * value unchanged. Each test gets a fresh store in its own temporary folder from the fixture.
 */
#include "core/settings_keys.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

// dir_ is declared before store_ so the folder exists when store_'s path is formed; members are
// initialised in declaration order.
class SettingsKeysTest : public ::testing::Test {
protected:
    TempDir dir_;
    SettingsStore store_{dir_ / "defaults.json"};
};

TEST_F(SettingsKeysTest, AbsentKeysReadAsTheirDefaults) {
    EXPECT_EQ(settings::read(store_, settings::model), "");
    EXPECT_TRUE(settings::read(store_, settings::priority));
    EXPECT_TRUE(settings::read(store_, settings::streamingPaste));
    EXPECT_TRUE(settings::read(store_, settings::quilloEnabled));
    EXPECT_EQ(settings::read(store_, settings::quilloRegion), "madrid");
    // queries has no default, so an absent value reads as nullopt rather than an empty list.
    EXPECT_EQ(settings::read(store_, settings::queries), std::nullopt);
    EXPECT_EQ(settings::read(store_, settings::hotkeyKeyCode), 49u);
    EXPECT_EQ(settings::read(store_, settings::hotkeyModifiers), 6400u);
    // apiKey is a bare name string, not a typed key with a default.
    EXPECT_STREQ(settings::apiKey, "settings.apiKey");
}

TEST_F(SettingsKeysTest, StoredBooleanOffIsHonouredAndDeletedKeyReadsAsDefault) {
    for (const settings::BoolKey key :
         {settings::priority, settings::streamingPaste, settings::quilloEnabled}) {
        store_.setBool(key.name, false);
        // A stored false must win over the true default, and removing the key must bring the
        // default back.
        EXPECT_FALSE(settings::read(store_, key)) << key.name;
        store_.remove(key.name);
        EXPECT_TRUE(settings::read(store_, key)) << key.name;
    }
}

// Each key holds a value of a different kind, such as the text "0" for a numeric key; read does
// not convert it but falls back to the default.
TEST_F(SettingsKeysTest, WrongKindFallsBackToTheDefault) {
    store_.setString(settings::hotkeyKeyCode.name, "0");
    store_.setBool(settings::hotkeyModifiers.name, true);
    store_.setInteger(settings::model.name, 4);
    store_.setInteger(settings::quilloRegion.name, 1);
    store_.setString(settings::queries.name, "[]");
    EXPECT_EQ(settings::read(store_, settings::hotkeyKeyCode), 49u);
    EXPECT_EQ(settings::read(store_, settings::hotkeyModifiers), 6400u);
    EXPECT_EQ(settings::read(store_, settings::model), "");
    EXPECT_EQ(settings::read(store_, settings::quilloRegion), "madrid");
    EXPECT_EQ(settings::read(store_, settings::queries), std::nullopt);
}

// Stored values are not trimmed or normalised: spaces and capitals survive, and a stored 0 is
// returned rather than the default.
TEST_F(SettingsKeysTest, StoredValuesAreReadAsStored) {
    store_.setInteger(settings::hotkeyKeyCode.name, 0);
    store_.setString(settings::model.name, " gpt-4.1-nano ");
    store_.setString(settings::quilloRegion.name, "Helsinki");
    EXPECT_EQ(settings::read(store_, settings::hotkeyKeyCode), 0u);
    EXPECT_EQ(settings::read(store_, settings::hotkeyModifiers), 6400u);
    EXPECT_EQ(settings::read(store_, settings::model), " gpt-4.1-nano ");
    EXPECT_EQ(settings::read(store_, settings::quilloRegion), "Helsinki");
}

}  // namespace
