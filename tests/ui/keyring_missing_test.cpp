// Runs with no reachable D-Bus session (see tests/CMakeLists.txt): there is
// no Secret Service, and the settings window says the key was not stored.
#include "core/api_key_cache.h"
#include "core/api_key_store.h"
#include "core/keyring.h"
#include "core/settings_keys.h"
#include "core/settings_store.h"
#include "hotkeys/hotkey_capture.h"
#include "hotkeys/hotkey_registry.h"
#include "platform/fake/fake_desktop.h"
#include "support/temp_dir.h"
#include "templates/template_list.h"
#include "ui/settings_window.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>

#include <gtest/gtest.h>

namespace {

TEST(SettingsWindowWithoutKeyring, SaysTheKeyWasNotStoredAndKeepsItOutOfFiles) {
    TempDir dir;
    SettingsStore defaults(dir / "defaults.json");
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

    QTest::keyClicks(window.apiKeyField(), "sk-nowhere");
    QElapsedTimer elapsed;
    elapsed.start();
    while (window.apiKeyStatusLabel()->text().isEmpty() && elapsed.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_EQ(window.apiKeyStatusLabel()->text(),
              "Ключ не сохранён: нет службы Secret Service (связки ключей)");
    EXPECT_FALSE(window.apiKeyStatusLabel()->toolTip().isEmpty()) << "the keyring's own words";
    EXPECT_FALSE(defaults.contains(settings::apiKey));
    EXPECT_EQ(window.apiKeyField()->text(), "sk-nowhere") << "what was typed stays in the field";
}

}  // namespace
