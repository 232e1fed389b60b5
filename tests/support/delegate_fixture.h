#pragma once

#include "core/api_key_store.h"
#include "app/app_delegate.h"
#include "core/settings_store.h"
#include "platform/fake/fake_desktop.h"
#include "support/temp_dir.h"
#include "support/test_keyring.h"

#include <gtest/gtest.h>

// An AppDelegate on the fake desktop with a settings file of its own.
class DelegateFixture : public ::testing::Test {
protected:
    std::filesystem::path settingsFile() const { return dir_ / "defaults.json"; }

    TempDir dir_;
    SettingsStore defaults_{settingsFile()};
    Keyring keyring_{testKeyringService()};
    ApiKeyStore apiKeys_{defaults_, keyring_};
    platform::FakeDesktop desktop_;
    AppDelegate delegate_{desktop_, defaults_, apiKeys_};
};
