// The settings window on the offscreen platform, driven as a user would:
// clicks and keystrokes, with the real settings store, template list,
// keyring (the test session's) and hotkey registry on the fake desktop.
#include "ui/settings_window.h"
#include "core/api_key_cache.h"
#include "core/api_key_store.h"
#include "core/keyring.h"
#include "core/settings_keys.h"
#include "core/settings_store.h"
#include "hotkeys/hotkey_capture.h"
#include "hotkeys/hotkey_registry.h"
#include "platform/fake/fake_desktop.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_keyring.h"
#include "support/test_session.h"
#include "support/wait_until.h"
#include "templates/template_list.h"
#include "ui/about_window.h"
#include "ui/query_editor.h"
#include "ui/windows.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>

#include <gmock/gmock.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

namespace KeyFlag = platform::KeyFlag;

// Each test gets a fresh settings file in its own folder and the test session's keyring, with the
// same store, cache, templates and hotkey capture shared by the windows it builds.
class SettingsWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        QUILLO_REQUIRE_TEST_SESSION();
        // Every test starts from an empty key in the test keyring; the expectations below compare
        // with "" and "sk-kept" against that start.
        ASSERT_TRUE(apiKeyCache_.writeAPIKey(""));
        templates_.loadQueriesIfNeeded();
        // Registers the configured hotkey on the fake desktop, so the hotkey row starts from a
        // registered combination.
        const auto config = hotkeys_.currentHotkeyConfig();
        hotkeys_.registerHotkey(config.keyCode, config.modifiers);
        // The keyring read the cache started with has ended: a window built
        // now has the key at once.
        storedKey();
        // Cleared after the setup's own work, so saves() and the log expectations count only what
        // the test itself does; FirstOpeningWithNothingStored expects exactly one line.
        logs_.clear();
    }
    void TearDown() override {
        // The key is written again only when inPrivateTestSession() holds.
        if (inPrivateTestSession()) {
            apiKeyCache_.writeAPIKey("");
        }
    }

    // Goes through Windows::showSettings and returns the window Windows keeps;
    // OneWindowForTheLifeOfTheProcess shows that later calls return the same object.
    SettingsWindow& open() {
        windows_.showSettings();
        return *windows_.settingsWindow();
    }
    // Runs the event loop for up to 10 seconds; false on a timeout, so callers wrap it in
    // EXPECT_TRUE.
    static bool waitFor(const std::function<bool()>& done) {
        return runEventsUntil(done, std::chrono::seconds(10));
    }
    // Waits until the cache hands out its key, so any read or write it had queued has finished,
    // then returns what the keyring itself holds, read with a fresh Keyring; the cache's own value
    // is not what is returned, and a missing entry gives "".
    std::string storedKey() {
        std::string key = "-";
        bool handed = false;
        apiKeyCache_.withAPIKey([&](const std::string& k) {
            key = k;
            handed = true;
        });
        EXPECT_TRUE(waitFor([&] { return handed; }));
        return Keyring(testKeyringService()).lookup(settings::apiKey).value.value_or("");
    }
    // A click on the radio's or check box's indicator, as a user aims it.
    static void choose(QAbstractButton* radio) {
        // x = 8 lands on the indicator at the left; y is the middle, so a button 20 pixels high is
        // clicked at (8, 10).
        QTest::mouseClick(radio, Qt::LeftButton, {}, QPoint(8, radio->height() / 2));
    }
    // Typed as a keyboard layout would: characters with no key of their own too.
    static void type(QWidget* widget, const QString& text) {
        // Each character goes out as a press and a release with Key_unknown and the character as
        // the event's text; sendEvent delivers them at once, with no event loop run.
        for (const QChar c : text) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
            QApplication::sendEvent(widget, &press);
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
            QApplication::sendEvent(widget, &release);
        }
    }
    // Counts the log lines that are exactly this text; with logs_ cleared before the action, the
    // count is the number of settings writes the window made.
    long saves() const {
        const auto lines = logs_.lines();
        return std::count(lines.begin(), lines.end(), "Настройки сохранены");
    }
    // Written in the desktop's colour for disabled text.
    static bool grey(const QWidget* label) {
        // Guards the comparison below: if the desktop's active and disabled text colours were
        // equal, any label would count as grey.
        const QPalette desktop = QApplication::palette(label);
        EXPECT_NE(desktop.color(QPalette::Active, QPalette::WindowText),
                  desktop.color(QPalette::Disabled, QPalette::WindowText));
        return label->palette().color(QPalette::Active, QPalette::WindowText) ==
               desktop.color(QPalette::Disabled, QPalette::WindowText);
    }

    // Members are built in this order and each takes the ones above it, so a new member must go
    // below whatever it is built from.
    TempDir dir_;
    SettingsStore defaults_{dir_ / "defaults.json"};
    Keyring keyring_{testKeyringService()};
    ApiKeyStore apiKeys_{defaults_, keyring_};
    ApiKeyCache apiKeyCache_{apiKeys_};
    TemplateList templates_{defaults_};
    platform::FakeDesktop desktop_;
    HotkeyRegistry hotkeys_{desktop_, defaults_};
    HotkeyCapture capture_{desktop_, desktop_, desktop_, hotkeys_};
    // The same four objects a test passes to SettingsWindow directly, plus the version "1.2.3".
    Windows windows_{{defaults_, apiKeyCache_, templates_, capture_}, "1.2.3", nullptr};
    LogCapture logs_;
};

TEST_F(SettingsWindowTest, FirstOpeningWithNothingStored) {
    // The template entry is removed from the file before the window is built.
    defaults_.remove(settings::queries.name);
    SettingsWindow& window = open();
    EXPECT_EQ(window.windowTitle(), "Настройки");
    EXPECT_TRUE(window.providerQuilloRadio()->isChecked());
    EXPECT_FALSE(window.providerOpenAIRadio()->isChecked());
    EXPECT_TRUE(window.quilloMadridRadio()->isChecked());
    EXPECT_FALSE(window.quilloHelsinkiRadio()->isChecked());
    EXPECT_TRUE(window.quilloMadridRadio()->isEnabled());
    EXPECT_TRUE(window.quilloHelsinkiRadio()->isEnabled());
    // All four OpenAI controls are disabled while the hosted service is the provider.
    for (QWidget* control :
         {static_cast<QWidget*>(window.apiKeyField()), static_cast<QWidget*>(window.modelField()),
          static_cast<QWidget*>(window.baseURLField()),
          static_cast<QWidget*>(window.priorityCheckbox())}) {
        EXPECT_FALSE(control->isEnabled()) << control->accessibleName().toStdString();
    }
    EXPECT_TRUE(grey(window.apiKeyLabel()));
    EXPECT_TRUE(grey(window.modelLabel()));
    EXPECT_TRUE(window.priorityCheckbox()->isChecked());
    EXPECT_TRUE(window.streamingPasteCheckbox()->isChecked()) << "answers are streamed";
    EXPECT_EQ(window.modelField()->text(), "gpt-4.1-nano");
    EXPECT_EQ(window.apiKeyField()->text(), "");
    EXPECT_EQ(window.apiKeyField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(window.baseURLField()->text(), "");
    // The label shows the modifiers as symbols followed by the key itself, here a space; the
    // tooltip spells the whole combination out.
    EXPECT_EQ(window.hotkeyValueLabel()->text(), "⌃⌥⌘ ");
    EXPECT_EQ(window.hotkeyValueLabel()->toolTip(), "Ctrl+Alt+Super+Space");
    EXPECT_EQ(window.hotkeyButton()->text(), "Изменить");
    EXPECT_EQ(window.settingsTabControl()->currentIndex(), 0);
    EXPECT_TRUE(window.generalSettingsContainer()->isVisibleTo(&window));
    EXPECT_FALSE(window.querySettingsContainer()->isVisibleTo(&window));
    // Opening writes nothing.
    EXPECT_EQ(saves(), 0);
    // The streaming box shows as checked, yet that default is not written to the file.
    EXPECT_FALSE(defaults_.contains(settings::streamingPaste.name));

    QueryEditor& editor = window.queryEditor();
    // Four templates, the first one selected and loaded into the title and body fields on opening.
    ASSERT_EQ(editor.queryTableView()->count(), 4);
    EXPECT_EQ(editor.queryTableView()->item(0)->text(), "Grammar");
    EXPECT_EQ(editor.queryTableView()->currentRow(), 0);
    EXPECT_EQ(editor.selectedQueryIndex(), 0u);
    EXPECT_EQ(editor.queryTitleField()->text(), "Grammar");
    EXPECT_EQ(editor.queryBodyView()->toPlainText().toStdString(), templates_.queryItems()[0].body);
    EXPECT_THAT(logs_.lines(), ElementsAre("Открыты настройки"));
}

TEST_F(SettingsWindowTest, StoredValuesAreShown) {
    struct Case {
        const char* region;
        bool helsinki;
    };
    // Only "helsinki" exactly is Helsinki; the window is built once, so one
    // case per window: the second is checked on a window of its own.
    for (const Case c : {Case{"helsinki", true}, Case{"Helsinki", false}}) {
        SCOPED_TRACE(c.region);
        // The region is compared exactly, so "Helsinki" with a capital letter falls back to
        // Madrid.
        defaults_.setString(settings::quilloRegion.name, c.region);
        defaults_.setBool(settings::quilloEnabled.name, false);
        defaults_.setBool(settings::streamingPaste.name, false);
        defaults_.setBool(settings::priority.name, false);
        // A stored empty model is shown empty rather than replaced by "gpt-4.1-nano".
        defaults_.setString(settings::model.name, "");
        defaults_.setString(settings::openAIBaseURL.name, "http://127.0.0.1:8080/v1");
        // The key reaches the field asynchronously after the window is built, hence the wait below
        // instead of a plain check.
        ASSERT_TRUE(apiKeyCache_.writeAPIKey("sk-stored"));
        SettingsWindow window({defaults_, apiKeyCache_, templates_, capture_});
        EXPECT_EQ(window.quilloHelsinkiRadio()->isChecked(), c.helsinki);
        EXPECT_EQ(window.quilloMadridRadio()->isChecked(), !c.helsinki);
        EXPECT_TRUE(window.providerOpenAIRadio()->isChecked());
        // The region radios are disabled because the stored provider is OpenAI.
        EXPECT_FALSE(window.quilloMadridRadio()->isEnabled());
        EXPECT_FALSE(window.streamingPasteCheckbox()->isChecked());
        EXPECT_FALSE(window.priorityCheckbox()->isChecked());
        EXPECT_EQ(window.modelField()->text(), "") << "an empty model stays empty";
        EXPECT_EQ(window.baseURLField()->text(), "http://127.0.0.1:8080/v1");
        EXPECT_TRUE(waitFor([&] { return window.apiKeyField()->text() == "sk-stored"; }));
    }
}

TEST_F(SettingsWindowTest, ChoosingOpenAIEnablesItsControlsAndSaves) {
    SettingsWindow& window = open();
    // One click makes one write: the hosted service is switched off.
    choose(window.providerOpenAIRadio());
    EXPECT_TRUE(window.providerOpenAIRadio()->isChecked());
    EXPECT_TRUE(window.quilloMadridRadio()->isChecked()) << "the region choice is left alone";
    EXPECT_TRUE(window.apiKeyField()->isEnabled());
    EXPECT_TRUE(window.modelField()->isEnabled());
    EXPECT_TRUE(window.priorityCheckbox()->isEnabled());
    EXPECT_FALSE(window.quilloMadridRadio()->isEnabled());
    EXPECT_FALSE(window.quilloHelsinkiRadio()->isEnabled());
    EXPECT_FALSE(grey(window.apiKeyLabel()));
    EXPECT_FALSE(grey(window.modelLabel()));
    EXPECT_FALSE(settings::read(defaults_, settings::quilloEnabled));
    EXPECT_EQ(saves(), 1);

    // Back to the hosted service: it is switched on again and the OpenAI labels turn grey again.
    choose(window.providerQuilloRadio());
    EXPECT_FALSE(window.providerOpenAIRadio()->isChecked());
    EXPECT_TRUE(window.quilloMadridRadio()->isChecked());
    EXPECT_TRUE(settings::read(defaults_, settings::quilloEnabled));
    EXPECT_TRUE(grey(window.apiKeyLabel()));

    choose(window.quilloHelsinkiRadio());
    EXPECT_FALSE(window.quilloMadridRadio()->isChecked());
    EXPECT_TRUE(window.providerQuilloRadio()->isChecked()) << "the provider choice is left alone";
    // Stored in lower case, the one spelling the window reads back as Helsinki.
    EXPECT_EQ(settings::read(defaults_, settings::quilloRegion), "helsinki");
}

// Each control writes its own setting and nothing else: every other setting
// in the file, and the key in the keyring, stay as they were.
TEST_F(SettingsWindowTest, EachChangeWritesItsOwnSettingOnly) {
    // openAI picks the provider the window opens with, so the control under test is enabled:
    // priority, model and address need OpenAI, region needs the hosted service.
    struct Case {
        const char* name;
        bool openAI;  // the provider shown when the window opens
        std::function<void(SettingsWindow&)> change;
        const char* written;
        // The expected value is compared as dumped JSON text, e.g. true as "true" and "helsinki"
        // with its quotes.
        nlohmann::json value;
    };
    const std::vector<Case> cases = {
        {"hosted service", true, [](SettingsWindow& w) { choose(w.providerQuilloRadio()); },
         settings::quilloEnabled.name, true},
        {"OpenAI", false, [](SettingsWindow& w) { choose(w.providerOpenAIRadio()); },
         settings::quilloEnabled.name, false},
        {"region", false, [](SettingsWindow& w) { choose(w.quilloHelsinkiRadio()); },
         settings::quilloRegion.name, "helsinki"},
        {"priority", true, [](SettingsWindow& w) { choose(w.priorityCheckbox()); },
         settings::priority.name, true},
        {"streaming", false, [](SettingsWindow& w) { choose(w.streamingPasteCheckbox()); },
         settings::streamingPaste.name, true},
        {"model", true,
         [](SettingsWindow& w) {
             // end(false) moves the cursor to the end without selecting, so the X is appended:
             // "stored-model" becomes "stored-modelx".
             w.modelField()->end(false);
             QTest::keyClick(w.modelField(), Qt::Key_X);
         },
         settings::model.name, "stored-modelx"},
        {"address", true,
         [](SettingsWindow& w) {
             QApplication::clipboard()->setText("http://127.0.0.1:1/v1");
             QTest::keyClick(w.baseURLField(), Qt::Key_V, Qt::ControlModifier);
         },
         settings::openAIBaseURL.name, "http://127.0.0.1:1/v1"},
    };
    const std::vector<std::string> keys = {
        settings::quilloEnabled.name,  settings::quilloRegion.name, settings::priority.name,
        settings::streamingPaste.name, settings::model.name,        settings::openAIBaseURL.name};
    // Stored once; each case checks at its end that no control touched it.
    ASSERT_TRUE(apiKeyCache_.writeAPIKey("sk-kept"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case resets all six settings before building its window; these writes happen before
        // logs_ is cleared, so they are not counted.
        defaults_.setBool(settings::quilloEnabled.name, !c.openAI);
        defaults_.setString(settings::quilloRegion.name, "madrid");
        defaults_.setBool(settings::priority.name, false);
        defaults_.setBool(settings::streamingPaste.name, false);
        defaults_.setString(settings::model.name, "stored-model");
        defaults_.setString(settings::openAIBaseURL.name, "");
        std::map<std::string, std::optional<std::string>> before;
        for (const std::string& key : keys) {
            // nullopt for a key that is not in the file, so a key the change wrongly adds also
            // shows as a difference.
            before[key] = defaults_.storedJson(key);
        }
        SettingsWindow window({defaults_, apiKeyCache_, templates_, capture_});
        window.show();
        // Cleared after the window is built and shown, so saves() counts only the change.
        logs_.clear();
        c.change(window);
        // The message prints whether the hosted radio is checked, telling which provider the
        // window showed when the count is off.
        EXPECT_EQ(saves(), 1) << window.providerQuilloRadio()->isChecked();
        for (const std::string& key : keys) {
            if (key == c.written) {
                EXPECT_EQ(defaults_.storedJson(key), c.value.dump()) << key;
            } else {
                EXPECT_EQ(defaults_.storedJson(key), before[key]) << key << " was written";
            }
        }
        EXPECT_EQ(storedKey(), "sk-kept");
    }
}

// The key is stored only from what the user typed, pasted or cleared, trimmed.
TEST_F(SettingsWindowTest, TheKeyIsStoredAsTheUserEditsIt) {
    SettingsWindow& window = open();
    choose(window.providerOpenAIRadio());
    logs_.clear();
    // " sk-typed " is ten characters, so ten keystrokes give ten saves; the stored key is trimmed
    // to "sk-typed".
    QTest::keyClicks(window.apiKeyField(), " sk-typed ");
    EXPECT_EQ(saves(), 10) << "each keystroke saves";
    EXPECT_EQ(storedKey(), "sk-typed") << "the key is in the keyring, trimmed";
    EXPECT_FALSE(defaults_.contains(settings::apiKey)) << "and nowhere else";
    EXPECT_FALSE(defaults_.contains(settings::model.name)) << "the model field was not touched";
    // No log line holds the key.
    for (const std::string& line : logs_.lines()) {
        EXPECT_EQ(line.find("sk-typed"), std::string::npos) << line;
    }
    EXPECT_TRUE(window.apiKeyStatusLabel()->text().isEmpty());

    QApplication::clipboard()->setText("sk-pasted");
    // Select All, then Paste, replaces the whole field in one edit.
    QTest::keyClick(window.apiKeyField(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(window.apiKeyField(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(storedKey(), "sk-pasted");
    QTest::keyClick(window.apiKeyField(), Qt::Key_A, Qt::ControlModifier);
    // An emptied field removes the key rather than storing an empty one.
    QTest::keyClick(window.apiKeyField(), Qt::Key_Delete);
    EXPECT_EQ(storedKey(), "") << "clearing the field removes the key";
}

// Closed, changed by other programs, opened again: the window shows their
// values, and a click elsewhere leaves them in place.
TEST_F(SettingsWindowTest, ReopeningShowsWhatOtherProgramsStored) {
    defaults_.setBool(settings::quilloEnabled.name, false);
    defaults_.setString(settings::model.name, "model-before");
    ASSERT_TRUE(apiKeyCache_.writeAPIKey("sk-before"));
    SettingsWindow& window = open();
    EXPECT_EQ(window.apiKeyField()->text(), "sk-before");
    EXPECT_EQ(window.modelField()->text(), "model-before");
    // Closed before the other programs write, so the next open has to read their values again.
    window.close();

    QProcess store;
    // secret-tool reads the secret from its standard input and stores it under the same service
    // and account the window uses.
    store.start("secret-tool", {"store", "--label=QuilloAI", "service",
                                QString::fromStdString(testKeyringService()), "account",
                                QString::fromUtf8(settings::apiKey)});
    ASSERT_TRUE(store.waitForStarted());
    store.write("sk-other-program");
    store.closeWriteChannel();
    ASSERT_TRUE(store.waitForFinished(20000));
    ASSERT_EQ(store.exitCode(), 0) << store.readAllStandardError().toStdString();
    // The Python script writes a new file and renames it over the old one, so the settings file is
    // swapped as a whole rather than edited in place.
    QProcess edit;
    edit.start("python3", {"-c",
                           "import json, os, sys\n"
                           "path = sys.argv[1]\n"
                           "values = json.load(open(path))\n"
                           "values['settings.model'] = 'model-other-program'\n"
                           "open(path + '.new', 'w').write(json.dumps(values))\n"
                           "os.replace(path + '.new', path)\n",
                           QString::fromStdString(defaults_.path().string())});
    ASSERT_TRUE(edit.waitForFinished(20000));
    ASSERT_EQ(edit.exitCode(), 0) << edit.readAllStandardError().toStdString();

    // The same window object is shown again: the model is there at once, the key only after the
    // asynchronous read.
    open();
    EXPECT_EQ(window.modelField()->text(), "model-other-program");
    EXPECT_TRUE(waitFor([&] { return window.apiKeyField()->text() == "sk-other-program"; }))
        << window.apiKeyField()->text().toStdString();
    EXPECT_TRUE(window.apiKeyField()->isEnabled());
    // Two clicks, two saves; neither write may carry the old model or key back.
    choose(window.priorityCheckbox());
    choose(window.streamingPasteCheckbox());
    EXPECT_EQ(saves(), 2);
    EXPECT_EQ(storedKey(), "sk-other-program");
    EXPECT_EQ(settings::read(defaults_, settings::model), "model-other-program");
}

TEST_F(SettingsWindowTest, AnAddressIsStoredOnlyOnceItIsOne) {
    SettingsWindow& window = open();
    choose(window.providerOpenAIRadio());
    QTest::keyClicks(window.baseURLField(), "ftp://host");
    EXPECT_EQ(settings::read(defaults_, settings::openAIBaseURL), "");
    EXPECT_EQ(window.baseURLStatusLabel()->text(),
              "Адрес должен начинаться с http:// или https://");
    window.baseURLField()->clear();
    QTest::keyClicks(window.baseURLField(), "http://127.0.0.1:8080/v1");
    // Stored once the typed text is a full address; the label empties.
    EXPECT_EQ(settings::read(defaults_, settings::openAIBaseURL), "http://127.0.0.1:8080/v1");
    EXPECT_TRUE(window.baseURLStatusLabel()->text().isEmpty());
}

TEST_F(SettingsWindowTest, TemplateEditsStoreTemplatesNeverSettings) {
    SettingsWindow& window = open();
    QueryEditor& editor = window.queryEditor();
    // Counts the menuTitlesChanged signals the edits below cause.
    QSignalSpy menus(&templates_, &TemplateList::menuTitlesChanged);
    editor.queryTableView()->setCurrentRow(2);
    editor.queryTitleField()->selectAll();
    QTest::keyClick(editor.queryTitleField(), Qt::Key_Delete);
    EXPECT_EQ(templates_.queryItems()[2].title, "");
    // An empty title is stored as empty while the list shows a numbered placeholder: row 2 shows
    // "Пункт 3".
    EXPECT_EQ(editor.queryTableView()->item(2)->text(), "Пункт 3");
    EXPECT_EQ(editor.queryTitleField()->text(), "");
    EXPECT_EQ(menus.count(), 1) << "the action menu follows the title";

    const std::string body = templates_.queryItems()[2].body;
    editor.queryBodyView()->moveCursor(QTextCursor::End);
    QTest::keyClicks(editor.queryBodyView(), "!");
    EXPECT_EQ(templates_.queryItems()[2].body, body + "!");
    EXPECT_EQ(menus.count(), 1) << "a body edit leaves the menu alone";
    // Template edits go to the template list, never through a settings save.
    EXPECT_EQ(saves(), 0);
}

// A body is stored exactly as it was typed or stored: an edit elsewhere in it
// changes nothing else, whatever spaces and line breaks it holds.
TEST_F(SettingsWindowTest, TemplateBodiesKeepTheirCharacters) {
    SettingsWindow& window = open();
    window.settingsTabControl()->setCurrentIndex(1);
    QueryEditor& editor = window.queryEditor();
    QPlainTextEdit* body = editor.queryBodyView();
    // Reads template 1's body from the list each time, not from the editor.
    const auto stored = [this] { return QString::fromStdString(templates_.queryItems()[1].body); };
    // Going to row 0 first makes the switch to row a real change, so the body is reloaded from the
    // list even when that row was already current.
    const auto select = [&](int row) {
        editor.queryTableView()->setCurrentRow(0);
        editor.queryTableView()->setCurrentRow(row);
    };
    const auto moveTo = [body](QTextCursor::MoveOperation where) {
        QTextCursor cursor = body->textCursor();
        cursor.movePosition(where);
        body->setTextCursor(cursor);
    };

    // Typed in: a no-break space, a line separator, a tab, a line break.
    select(1);
    // Clears the body before typing the test text.
    QTest::keyClick(body, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(body, Qt::Key_Delete);
    // The no-break space and the line separator go through type(); the tab and the line break are
    // real keys.
    type(body, QString::fromUtf8("Fix\u00a0this:\u2028"));
    QTest::keyClick(body, Qt::Key_Tab);
    QTest::keyClicks(body, "x");
    QTest::keyClick(body, Qt::Key_Return);
    QTest::keyClicks(body, "y");
    // The Return key is stored as "\n" and the Tab key as "\t".
    const QString typed = QString::fromUtf8("Fix\u00a0this:\u2028\tx\ny");
    EXPECT_EQ(stored(), typed);

    struct Case {
        const char* name;
        QString text;
    };
    // The second case has a paragraph separator, "\r\n" and a lone "\r", which a stored body can
    // hold but typing would not produce.
    for (const Case& c : {Case{"as typed", typed},
                          Case{"stored by another version",
                               QString::fromUtf8("a\u00a0b\u2028c\u2029d\r\ne\rf\n\tg\u2029")},
                          Case{"pasted", QString::fromUtf8("p\u2029q\r\nr\u00a0s")}}) {
        SCOPED_TRACE(c.name);
        // Pasted text must be stored exactly as it was copied, with no line breaks changed.
        if (std::string(c.name) == "pasted") {
            QTest::keyClick(body, Qt::Key_A, Qt::ControlModifier);
            QApplication::clipboard()->setText(c.text);
            QTest::keyClick(body, Qt::Key_V, Qt::ControlModifier);
            ASSERT_EQ(stored(), c.text);
        } else if (c.text != stored()) {
            templates_.rewriteQuery(1, c.text.toStdString());
            select(1);
        }
        // Edits at the end and at the start, taken back; an Enter in the
        // middle, deleted and undone.
        moveTo(QTextCursor::End);
        QTest::keyClicks(body, "!");
        EXPECT_EQ(stored(), c.text + "!");
        QTest::keyClick(body, Qt::Key_Backspace);
        EXPECT_EQ(stored(), c.text);
        moveTo(QTextCursor::Start);
        QTest::keyClicks(body, "z");
        EXPECT_EQ(stored(), "z" + c.text);
        QTest::keyClick(body, Qt::Key_Backspace);
        EXPECT_EQ(stored(), c.text);
        // NextBlock goes to the start of the second line; the Return, Backspace and undo there
        // must leave every other character as it was, "\r\n" included.
        moveTo(QTextCursor::NextBlock);
        QTest::keyClick(body, Qt::Key_Return);
        EXPECT_NE(stored(), c.text);
        QTest::keyClick(body, Qt::Key_Backspace);
        EXPECT_EQ(stored(), c.text);
        QTest::keyClick(body, Qt::Key_Return);
        QTest::keyClick(body, Qt::Key_Z, Qt::ControlModifier);
        EXPECT_EQ(stored(), c.text);
    }
    EXPECT_EQ(saves(), 0);
}

// Tab types a tab into the body; Ctrl+Tab and Ctrl+Shift+Tab leave it.
TEST_F(SettingsWindowTest, TabIsTypedIntoTheBodyAndCtrlTabLeavesIt) {
    SettingsWindow& window = open();
    window.settingsTabControl()->setCurrentIndex(1);
    // Focus only changes in the active window, and both checks below read
    // QApplication::focusWidget().
    QApplication::setActiveWindow(&window);
    QueryEditor& editor = window.queryEditor();
    QPlainTextEdit* body = editor.queryBodyView();
    const std::string before = templates_.queryItems()[0].body;
    body->setFocus(Qt::TabFocusReason);
    body->moveCursor(QTextCursor::End);
    // Tab is inserted into the body, and focus stays there.
    QTest::keyClick(body, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), body);
    EXPECT_EQ(templates_.queryItems()[0].body, before + "\t");

    // Ctrl+Shift+Tab moves focus back to the title; the body is not changed.
    QTest::keyClick(body, Qt::Key_Tab, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), editor.queryTitleField()) << "back to the title";
    QTest::keyClick(editor.queryTitleField(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), body);
    // Ctrl+Tab moves focus forward out of the body without typing a tab.
    QTest::keyClick(body, Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_NE(QApplication::focusWidget(), body) << "Ctrl+Tab leaves the body";
    EXPECT_EQ(templates_.queryItems()[0].body, before + "\t");
}

TEST_F(SettingsWindowTest, TemplateEditorKeepsOneSelection) {
    SettingsWindow& window = open();
    window.settingsTabControl()->setCurrentIndex(1);
    QueryEditor& editor = window.queryEditor();
    QListWidget* list = editor.queryTableView();
    const auto titleOf = [this](std::size_t i) {
        return QString::fromStdString(templates_.queryItems()[i].title);
    };

    // Deleting row 1 of four leaves three, and the template that was third moves up to index 1 and
    // is shown.
    list->setCurrentRow(1);
    const QString third = titleOf(2);
    QTest::mouseClick(editor.deleteQueryButton(), Qt::LeftButton);
    EXPECT_EQ(list->count(), 3);
    EXPECT_EQ(editor.selectedQueryIndex(), 1u) << "the one that followed";
    EXPECT_EQ(editor.queryTitleField()->text(), third);

    // Row 2 is now the last; once it is deleted, the selection goes to the new last row, index 1.
    list->setCurrentRow(2);
    QTest::mouseClick(editor.deleteQueryButton(), Qt::LeftButton);
    EXPECT_EQ(editor.selectedQueryIndex(), 1u) << "the new last one";
    EXPECT_EQ(list->currentRow(), 1);

    // A click below the rows clears the selection.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      QPoint(10, list->viewport()->height() - 5));
    EXPECT_EQ(editor.selectedQueryIndex(), std::nullopt);
    EXPECT_FALSE(editor.queryTitleField()->isEnabled());
    EXPECT_TRUE(editor.queryBodyView()->isReadOnly());
    EXPECT_FALSE(editor.deleteQueryButton()->isEnabled());
    EXPECT_EQ(editor.queryTitleField()->text(), "");

    // Row 0 is deleted twice, emptying the two-item list; the add button stays usable.
    for (int row : {0, 0}) {
        list->setCurrentRow(row);
        QTest::mouseClick(editor.deleteQueryButton(), Qt::LeftButton);
    }
    EXPECT_EQ(list->count(), 0);
    EXPECT_EQ(editor.selectedQueryIndex(), std::nullopt);
    EXPECT_FALSE(editor.queryTitleField()->isEnabled());
    EXPECT_FALSE(editor.deleteQueryButton()->isEnabled());
    EXPECT_TRUE(editor.addQueryButton()->isEnabled());

    // A new template is added, selected and titled "Новый пункт" at once.
    QTest::mouseClick(editor.addQueryButton(), Qt::LeftButton);
    EXPECT_EQ(editor.selectedQueryIndex(), 0u);
    EXPECT_EQ(editor.queryTitleField()->text(), "Новый пункт");
    EXPECT_TRUE(editor.queryTitleField()->isEnabled());
    EXPECT_EQ(templates_.size(), 1u);
    EXPECT_EQ(saves(), 0);
}

TEST_F(SettingsWindowTest, HotkeyRowRecordsAndClosingCancels) {
    SettingsWindow& window = open();
    // Recording mode: the button and the label ask for a combination.
    QTest::mouseClick(window.hotkeyButton(), Qt::LeftButton);
    EXPECT_EQ(window.hotkeyButton()->text(), "Нажмите...");
    EXPECT_EQ(window.hotkeyValueLabel()->text(), "Нажмите комбинацию (Esc — отмена)");
    // Closing the window ends the recording and restores the shown hotkey.
    window.close();
    EXPECT_EQ(window.hotkeyButton()->text(), "Изменить");
    EXPECT_EQ(window.hotkeyValueLabel()->text(), "⌃⌥⌘ ");
    // With no recording active, a key typed in the app's own window is not taken.
    EXPECT_FALSE(desktop_.typeKeyInOwnWindow({40, KeyFlag::Command})) << "no capture left";

    open();
    QTest::mouseClick(window.hotkeyButton(), Qt::LeftButton);
    EXPECT_TRUE(desktop_.typeKeyInOwnWindow({40, KeyFlag::Option | KeyFlag::Command}));
    EXPECT_EQ(window.hotkeyValueLabel()->text(), "⌥⌘K");
    EXPECT_EQ(window.hotkeyValueLabel()->toolTip(), "Ctrl+Alt+K");
    // The modifiers of the recorded combination are stored as a number in the settings file.
    EXPECT_EQ(settings::read(defaults_, settings::hotkeyModifiers), 2304u);

    // With the desktop's takeHotkey called first, the next recording fails: the label keeps the
    // previous hotkey and the failure label gets text.
    desktop_.takeHotkey(11, 256, 10);
    QTest::mouseClick(window.hotkeyButton(), Qt::LeftButton);
    EXPECT_TRUE(desktop_.typeKeyInOwnWindow({11, KeyFlag::Command}));
    EXPECT_EQ(window.hotkeyValueLabel()->text(), "⌥⌘K") << "the old hotkey stays";
    EXPECT_FALSE(window.hotkeyFailureLabel()->text().isEmpty());
}

TEST_F(SettingsWindowTest, OneWindowForTheLifeOfTheProcess) {
    SettingsWindow& first = open();
    // The query tab is chosen; only its container is visible.
    first.settingsTabControl()->setCurrentIndex(1);
    EXPECT_FALSE(first.generalSettingsContainer()->isVisibleTo(&first));
    EXPECT_TRUE(first.querySettingsContainer()->isVisibleTo(&first));
    // Esc hides the window; the object is kept.
    QTest::keyClick(&first, Qt::Key_Escape);
    EXPECT_FALSE(first.isVisible()) << "Esc closes the window";
    SettingsWindow& second = open();
    EXPECT_EQ(&first, &second);
    EXPECT_TRUE(second.isVisible());
    EXPECT_EQ(second.settingsTabControl()->currentIndex(), 1) << "the tab survives closing";
    // Each open logs one line, even when the window already existed.
    EXPECT_THAT(logs_.lines(), ElementsAre("Открыты настройки", "Открыты настройки"));
}

// Cyrillic labels are wider than the Latin the frames were drawn for: no
// text is cut off, and on a screen shorter than the window every control
// can be scrolled to.
TEST_F(SettingsWindowTest, NothingIsClippedAndEverythingCanBeReached) {
    SettingsWindow& window = open();
    for (QWidget* tab : {window.generalSettingsContainer(), window.querySettingsContainer()}) {
        // Every button and every unwrapped label with text must be at least as wide as its size
        // hint; wrapped labels are skipped because they take more lines instead.
        for (QWidget* child : tab->findChildren<QWidget*>()) {
            const auto* text = qobject_cast<QLabel*>(child);
            if ((text && !text->wordWrap() && !text->text().isEmpty()) ||
                qobject_cast<QAbstractButton*>(child)) {
                EXPECT_LE(child->sizeHint().width(), child->width())
                    << child->accessibleName().toStdString() << " / "
                    << (text ? text->text().toStdString()
                             : qobject_cast<QAbstractButton*>(child)->text().toStdString());
            }
        }
    }
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // The whole window, frame included, fits on the screen.
    EXPECT_LE(window.frameGeometry().height(), screen.height());
    auto* scroll = window.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    // A window shorter than kHeight must be able to scroll.
    if (window.height() < SettingsWindow::kHeight) {
        EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
    }
    // After scrolling to the hotkey button, the whole button lies inside the viewport.
    scroll->ensureWidgetVisible(window.hotkeyButton());
    const QRect shownAt(window.hotkeyButton()->mapTo(scroll->viewport(), QPoint(0, 0)),
                        window.hotkeyButton()->size());
    EXPECT_TRUE(scroll->viewport()->rect().contains(shownAt));

    // At full size the content is 60 pixels down and needs no scrolling.
    window.resize(SettingsWindow::kWidth, SettingsWindow::kHeight);
    // Runs the layout for the new size before the geometry is read.
    QApplication::processEvents();
    EXPECT_EQ(scroll->geometry().top(), 60);
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
}

// Select All, Copy, Cut and Paste with their usual keys, in a one-line field
// of each tab and in the template body.
TEST_F(SettingsWindowTest, StandardEditKeysWorkInTheFields) {
    SettingsWindow& window = open();
    // OpenAI is chosen so the model field is enabled.
    choose(window.providerOpenAIRadio());
    struct Field {
        const char* name;
        int tab;
        QWidget* widget;
        std::function<QString()> text;
    };
    QLineEdit* model = window.modelField();
    QLineEdit* title = window.queryEditor().queryTitleField();
    QPlainTextEdit* body = window.queryEditor().queryBodyView();
    for (const Field& field :
         {Field{"model", 0, model, [model] { return model->text(); }},
          Field{"template title", 1, title, [title] { return title->text(); }},
          Field{"template body", 1, body, [body] { return body->toPlainText(); }}}) {
        SCOPED_TRACE(field.name);
        window.settingsTabControl()->setCurrentIndex(field.tab);
        const QString original = field.text();
        // Each field must start with text, or the Copy and Paste checks would pass on empty
        // strings.
        ASSERT_FALSE(original.isEmpty());
        // The clipboard is emptied first, so its text after Ctrl+C comes from the copy.
        QApplication::clipboard()->clear();

        QTest::keyClick(field.widget, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(field.widget, Qt::Key_C, Qt::ControlModifier);
        EXPECT_EQ(QApplication::clipboard()->text(), original) << "Select All, then Copy";

        QTest::keyClick(field.widget, Qt::Key_X, Qt::ControlModifier);
        EXPECT_EQ(field.text(), "") << "Cut";
        EXPECT_EQ(QApplication::clipboard()->text(), original);

        // Cut left the field empty, so two pastes give the original text twice.
        QTest::keyClick(field.widget, Qt::Key_V, Qt::ControlModifier);
        QTest::keyClick(field.widget, Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(field.text(), original + original) << "Paste twice";

        QTest::keyClick(field.widget, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(field.widget, Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(field.text(), original) << "Paste over everything selected";
    }
}

// Tab walks each tab's controls in the order they are seen, top to bottom and
// left to right within a row, and every control a user can operate has a name
// a screen reader announces.
TEST_F(SettingsWindowTest, TabFollowsTheVisualOrderAndEveryControlHasAName) {
    SettingsWindow& window = open();
    // OpenAI is chosen so its controls are enabled and take part in the walk.
    choose(window.providerOpenAIRadio());
    QApplication::setActiveWindow(&window);
    for (int tab : {0, 1}) {
        SCOPED_TRACE("tab " + std::to_string(tab));
        window.settingsTabControl()->setCurrentIndex(tab);
        QWidget* container =
            tab == 0 ? window.generalSettingsContainer() : window.querySettingsContainer();
        std::vector<QWidget*> operable;
        // Operable means visible, enabled, taking focus by Tab and one of the four kinds of
        // control.
        for (QWidget* child : container->findChildren<QWidget*>()) {
            if (child->isVisibleTo(&window) && child->isEnabled() &&
                child->focusPolicy() & Qt::TabFocus &&
                (qobject_cast<QAbstractButton*>(child) || qobject_cast<QLineEdit*>(child) ||
                 qobject_cast<QPlainTextEdit*>(child) || qobject_cast<QListWidget*>(child))) {
                operable.push_back(child);
            }
        }
        ASSERT_FALSE(operable.empty());
        for (QWidget* control : operable) {
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
            ASSERT_NE(accessible, nullptr);
            // The message names the control's class and its height in the window, to find a
            // control that has no name.
            EXPECT_FALSE(accessible->text(QAccessible::Name).trimmed().isEmpty())
                << control->metaObject()->className() << " at "
                << control->mapTo(&window, QPoint(0, 0)).y();
        }

        // The walk goes from the tab bar into the tab and ends where it
        // leaves the tab's controls. Each step goes down, or right past the control
        // before (the next column), never back up and to the left.
        const auto at = [&window](QWidget* w) { return w->mapTo(&window, QPoint(0, 0)); };
        // The walk starts at the tab bar.
        window.settingsTabControl()->setFocus(Qt::TabFocusReason);
        std::vector<QWidget*> walk;
        // At most 60 steps; the walk stops when focus comes back to a control it has seen, or
        // leaves the container after entering it; controls outside it before entering are skipped.
        for (int step = 0; step < 60; ++step) {
            // Tab is a character in a multi-line field: Ctrl+Tab leaves it.
            QWidget* from = QApplication::focusWidget();
            QTest::keyClick(
                from, Qt::Key_Tab,
                qobject_cast<QPlainTextEdit*>(from) ? Qt::ControlModifier : Qt::NoModifier);
            QWidget* focused = QApplication::focusWidget();
            if (!focused || std::find(walk.begin(), walk.end(), focused) != walk.end()) {
                break;
            }
            if (container->isAncestorOf(focused)) {
                walk.push_back(focused);
            } else if (!walk.empty()) {
                break;
            }
        }
        ASSERT_GT(walk.size(), 1u);
        for (std::size_t i = 1; i < walk.size(); ++i) {
            const QPoint before = at(walk[i - 1]);
            const QPoint now = at(walk[i]);
            // Same row when the tops differ by less than half the previous control's height, plus
            // one: after a control 30 pixels high, a gap under 16 pixels counts.
            const bool sameRow = std::abs(now.y() - before.y()) < walk[i - 1]->height() / 2 + 1;
            const bool down = !sameRow && now.y() > before.y();
            // In the same row the next control must lie further right; a control higher up must
            // lie past the whole width of the one before, e.g. at x ≥ 210 after one at x = 10 and
            // 200 wide.
            const bool right = now.x() >= before.x() + (sameRow ? 1 : walk[i - 1]->width());
            EXPECT_TRUE(down || right)
                << "step " << i << ": " << walk[i]->metaObject()->className() << " at (" << now.x()
                << ", " << now.y() << ") after " << walk[i - 1]->metaObject()->className()
                << " at (" << before.x() << ", " << before.y() << ")";
        }
        // Every operable control is on the walk but the radio buttons of a
        // group, which Tab enters once and the arrow keys move within.
        for (QWidget* control : operable) {
            // Radio buttons are left out: Tab enters a group of them once.
            if (!qobject_cast<QRadioButton*>(control)) {
                EXPECT_NE(std::find(walk.begin(), walk.end(), control), walk.end())
                    << control->metaObject()->className() << " "
                    << QAccessible::queryAccessibleInterface(control)
                           ->text(QAccessible::Name)
                           .toStdString();
            }
        }
    }
}

TEST_F(SettingsWindowTest, TheAccountAreaFollowsTheSignedInState) {
    SettingsWindow& window = open();
    struct Case {
        bool signedIn;
        QString email;
    };
    for (const Case& c :
         {Case{true, "user@example.com"}, Case{true, "Email не указан"}, Case{false, ""}}) {
        SCOPED_TRACE(c.email.toStdString());
        window.showAccount(c.signedIn, c.email);
        EXPECT_EQ(window.googleSignInButton()->isVisibleTo(&window), !c.signedIn);
        EXPECT_EQ(window.appleSignInButton()->isVisibleTo(&window), !c.signedIn);
        EXPECT_EQ(window.authEmailLabel()->isVisibleTo(&window), c.signedIn);
        EXPECT_EQ(window.authSignOutButton()->isVisibleTo(&window), c.signedIn);
        EXPECT_EQ(window.authEmailLabel()->text(), c.email);
    }
    // The spy is made after the loop, which ended signed out, so the Google button is visible and
    // its click emits once.
    QSignalSpy google(&window, &SettingsWindow::signInWithGoogleRequested);
    QTest::mouseClick(window.googleSignInButton(), Qt::LeftButton);
    EXPECT_EQ(google.count(), 1);
}

TEST(AboutWindowTest, ShowsTheVersionOfTheBuild) {
    EXPECT_EQ(AboutWindow("1.2.3").versionText(), "Версия 1.2.3");
    // An empty version is shown as "Версия 1.0".
    EXPECT_EQ(AboutWindow("").versionText(), "Версия 1.0");
    AboutWindow about("1.2.3");
    QStringList texts;
    for (const QLabel* label : about.findChildren<QLabel*>()) {
        texts << label->text();
    }
    EXPECT_TRUE(texts.contains("QuilloAI"));
    EXPECT_TRUE(texts.contains("Версия 1.2.3"));
    EXPECT_TRUE(texts.contains("AI-ассистент прямо в строке меню"));
    // The About window has a fixed size of 360 × 280.
    EXPECT_EQ(about.size(), QSize(360, 280));
}

}  // namespace
