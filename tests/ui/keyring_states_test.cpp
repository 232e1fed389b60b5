// The settings window while the keyring is slow or does not answer: a
// Secret Service of this test's own (gnome-keyring on a D-Bus session bus of
// its own), which the test pauses with SIGSTOP and resumes with SIGCONT. A
// click in the window then never stores an empty key over the user's.
#include "core/api_key_cache.h"
#include "core/api_key_store.h"
#include "core/keyring.h"
#include "core/settings_keys.h"
#include "core/settings_store.h"
#include "hotkeys/hotkey_capture.h"
#include "hotkeys/hotkey_registry.h"
#include "platform/fake/fake_desktop.h"
#include "support/temp_dir.h"
#include "support/test_keyring.h"
#include "support/wait_until.h"
#include "templates/template_list.h"
#include "ui/settings_window.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;

// A D-Bus session bus and a gnome-keyring Secret Service on it, both children
// of this process, in a folder of their own; this process's keyring calls go
// there. Stopped by their process ids when the object goes away.
class PrivateKeyring {
public:
    PrivateKeyring() {
        const std::filesystem::path root = dir_.path();
        for (const char* sub : {"home", "runtime", "data", "config", "cache"}) {
            std::filesystem::create_directory(root / sub);
        }
        ::chmod((root / "runtime").c_str(), 0700);
        address_ = "unix:path=" + (root / "bus").string();

        bus_.setProgram("dbus-daemon");
        bus_.setArguments({"--session", "--nofork", "--nopidfile",
                           QString::fromStdString("--address=" + address_)});
        bus_.start();
        if (!bus_.waitForStarted() ||
            !waitUntil([&] { return std::filesystem::exists(root / "bus"); }, 10s)) {
            return;
        }

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(address_));
        for (const auto& [name, sub] : {std::pair{"HOME", "home"},
                                        {"XDG_RUNTIME_DIR", "runtime"},
                                        {"XDG_DATA_HOME", "data"},
                                        {"XDG_CONFIG_HOME", "config"},
                                        {"XDG_CACHE_HOME", "cache"}}) {
            environment.insert(name, QString::fromStdString((root / sub).string()));
        }
        secrets_.setProcessEnvironment(environment);
        secrets_.setProgram("gnome-keyring-daemon");
        secrets_.setArguments({"--foreground", "--unlock", "--components=secrets"});
        secrets_.start();
        if (!secrets_.waitForStarted()) {
            return;
        }
        // The password unlocks the login collection; sent before anything asks for it.
        secrets_.write("quillo-test-password");
        secrets_.waitForBytesWritten(5000);
        secrets_.closeWriteChannel();

        // This process's keyring calls go to the private bus from now on.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        // Answering once it owns its name; the first store makes the default collection.
        const Keyring probe(testKeyringService(), 2s);
        ready_ = waitUntil([&] { return probe.store("warm-up", "warm-up", "warm-up").ok; }, 20s) &&
                 probe.remove("warm-up").ok;
        if (!ready_) {
            secrets_.waitForReadyRead(100);
            failure_ = probe.store("warm-up", "warm-up", "warm-up").error + " / " +
                       secrets_.readAllStandardError().toStdString() +
                       secrets_.readAllStandardOutput().toStdString();
        }
    }
    ~PrivateKeyring() {
        for (QProcess* process : {&secrets_, &bus_}) {
            if (process->state() != QProcess::NotRunning) {
                ::kill(static_cast<pid_t>(process->processId()), SIGCONT);
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    bool ready() const { return ready_; }
    // Why it is not ready: the keyring's and the daemon's own words.
    const std::string& failure() const { return failure_; }
    void pause() { ::kill(static_cast<pid_t>(secrets_.processId()), SIGSTOP); }
    void resume() { ::kill(static_cast<pid_t>(secrets_.processId()), SIGCONT); }

private:
    TempDir dir_;
    std::string address_;
    QProcess bus_;
    QProcess secrets_;
    bool ready_ = false;
    std::string failure_;
};

bool waitFor(const std::function<bool()>& done) {
    return runEventsUntil(done, std::chrono::seconds(20));
}

// A click on the indicator, as a user aims it.
void choose(QAbstractButton* button) {
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
}

class KeyringStatesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { keyring_ = std::make_unique<PrivateKeyring>(); }
    static void TearDownTestSuite() { keyring_.reset(); }
    void SetUp() override { ASSERT_TRUE(keyring_->ready()) << keyring_->failure(); }
    void TearDown() override { keyring_->resume(); }

    static inline std::unique_ptr<PrivateKeyring> keyring_;
    const Keyring direct_{testKeyringService(), 5s};
};

// The window built while the keyring read is slow, and after it failed; a
// click and keystrokes then; the keyring answering again: the user's key is
// still there and shown.
TEST_F(KeyringStatesTest, AWindowThatHasNotReadTheKeyNeverStoresOne) {
    struct Case {
        const char* name;
        std::chrono::milliseconds deadline;  // of each keyring call
        bool failed;                         // the read has failed when the window is built
    };
    for (const Case& c : {Case{"slow read", 30s, false}, Case{"failed read", 1s, true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(direct_.store(settings::apiKey, "QuilloAI", "sk-kept").ok);
        TempDir dir;
        SettingsStore defaults(dir / "defaults.json");
        defaults.setBool(settings::quilloEnabled.name, false);
        defaults.setBool(settings::priority.name, false);
        TemplateList templates(defaults);
        templates.loadQueriesIfNeeded();
        platform::FakeDesktop desktop;
        HotkeyRegistry hotkeys(desktop, defaults);
        HotkeyCapture capture(desktop, desktop, desktop, hotkeys);

        keyring_->pause();
        const Keyring keyring(testKeyringService(), c.deadline);
        ApiKeyStore store(defaults, keyring);
        ApiKeyCache cache(store);
        if (c.failed) {
            ASSERT_TRUE(waitUntil([&] { return !cache.lastError().empty(); }, 20s));
        }
        SettingsWindow window({defaults, cache, templates, capture});
        window.show();
        QLineEdit* field = window.apiKeyField();
        EXPECT_FALSE(field->isEnabled());
        EXPECT_EQ(field->text(), "");
        if (c.failed) {
            // Shown, the window asks the keyring again; that read fails too.
            EXPECT_TRUE(waitFor([&] {
                return window.apiKeyStatusLabel()->text() ==
                       "Ключ не прочитан: the Secret Service did not answer in time";
            })) << window.apiKeyStatusLabel()->text().toStdString();
            EXPECT_TRUE(window.apiKeyRetryButton()->isVisibleTo(&window));
        } else {
            EXPECT_EQ(field->placeholderText(), "Ключ читается из связки ключей…");
            EXPECT_EQ(window.apiKeyStatusLabel()->text(), "");
            EXPECT_FALSE(window.apiKeyRetryButton()->isVisibleTo(&window));
        }

        choose(window.priorityCheckbox());
        EXPECT_TRUE(settings::read(defaults, settings::priority));
        QTest::keyClicks(field, "typed");
        QTest::keyClick(field, Qt::Key_Delete);

        keyring_->resume();
        if (c.failed) {
            QTest::mouseClick(window.apiKeyRetryButton(), Qt::LeftButton);
        }
        EXPECT_TRUE(waitFor([&] { return field->text() == "sk-kept"; }))
            << field->text().toStdString();
        EXPECT_TRUE(field->isEnabled());
        EXPECT_EQ(window.apiKeyStatusLabel()->text(), "");
        EXPECT_FALSE(window.apiKeyRetryButton()->isVisibleTo(&window));

        // Whatever the cache had to do has been done.
        bool idle = false;
        cache.withAPIKey([&](const std::string&) { idle = true; });
        ASSERT_TRUE(waitUntil([&] { return idle; }, 20s));
        EXPECT_EQ(direct_.lookup(settings::apiKey).value.value_or(""), "sk-kept");
        EXPECT_FALSE(defaults.contains(settings::apiKey));
    }
}

}  // namespace
