// Runs with no reachable D-Bus session (see tests/CMakeLists.txt): there is
// no Secret Service, and the settings window says the key was not read.
#include "core/api_key_cache.h"
#include "core/api_key_store.h"
#include "core/keyring.h"
#include "core/settings_keys.h"
#include "core/settings_store.h"
#include "hotkeys/hotkey_capture.h"
#include "hotkeys/hotkey_registry.h"
#include "platform/fake/fake_desktop.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "templates/template_list.h"
#include "ui/settings_window.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// The keyring gets a three-second deadline for each call and no Secret Service can be reached, so
// every read of the key fails within that time instead of waiting on the bus.
TEST(SettingsWindowWithoutKeyring, SaysTheKeyWasNotReadAndStoresNone) {
    TempDir dir;
    SettingsStore defaults(dir / "defaults.json");
    // With the hosted service switched off, the window shows the OpenAI provider, so the model
    // field and the priority box are enabled and can be checked and clicked below.
    defaults.setBool(settings::quilloEnabled.name, false);
    Keyring keyring(QUILLOAI_APP_ID, std::chrono::seconds(3));
    ApiKeyStore store(defaults, keyring);
    ApiKeyCache cache(store);
    TemplateList templates(defaults);
    templates.loadQueriesIfNeeded();
    platform::FakeDesktop desktop;
    HotkeyRegistry hotkeys(desktop, defaults);
    HotkeyCapture capture(desktop, desktop, desktop, hotkeys);
    SettingsWindow window({defaults, cache, templates, capture});
    window.show();

    // Polls the event loop for up to 20 seconds until the status label has any text; the wait's
    // result is ignored, so on a timeout the empty text comes back and the startsWith check fails
    // with it printed.
    const auto waitForStatus = [&] {
        runEventsUntil([&] { return !window.apiKeyStatusLabel()->text().isEmpty(); },
                       std::chrono::seconds(20));
        return window.apiKeyStatusLabel()->text();
    };
    // Read again with the button: the same answer, with the keyring's own words.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Tags failures with the pass number, so a failure after the retry click is told apart
        // from one on the first read.
        SCOPED_TRACE(attempt);
        if (attempt > 0) {
            QTest::mouseClick(window.apiKeyRetryButton(), Qt::LeftButton);
        }
        const QString status = waitForStatus();
        EXPECT_TRUE(status.startsWith("Ключ не прочитан: ")) << status.toStdString();
        // The text must be longer than the prefix alone, so some reason follows it.
        EXPECT_GT(status.size(), QString("Ключ не прочитан: ").size()) << "and why";
        // The key field stays disabled while no key has been read, so nothing typed into it can be
        // stored.
        EXPECT_FALSE(window.apiKeyField()->isEnabled());
        EXPECT_TRUE(window.apiKeyRetryButton()->isVisibleTo(&window));
        EXPECT_TRUE(window.modelField()->isEnabled()) << "the other OpenAI controls still work";
    }

    // Priority starts checked when nothing is stored, so this one click on the indicator turns it
    // off; the file gets the new value even though the key was never read.
    QTest::mouseClick(window.priorityCheckbox(), Qt::LeftButton, {},
                      QPoint(8, window.priorityCheckbox()->height() / 2));
    EXPECT_FALSE(settings::read(defaults, settings::priority));
    EXPECT_FALSE(defaults.contains(settings::apiKey)) << "the key is never kept in a file";
}

}  // namespace
