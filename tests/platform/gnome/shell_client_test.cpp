// The application's client of the extension (platform/gnome) against the
// same headless GNOME Shell: it takes the application's name, and its
// asynchronous calls come back on Qt's event loop.
#include "gnome/shell_fixture.h"

#include "platform/gnome/shell_extension_client.h"
#include "support/wait_until.h"

#include <QRect>

#include <xkbcommon/xkbcommon-keysyms.h>

#include <gtest/gtest.h>

#include <optional>

using platform::gnome::ShellExtensionClient;
using platform::gnome::ShellWindow;

namespace {

// Runs Qt's event loop until `start`'s callback has answered; its answer.
template <typename T, typename Start>
std::optional<T> answerOf(Start start) {
    // The answer is filled only by the callback, through the reference capture; on a timeout the
    // EXPECT fails the case and the empty optional is still returned, so callers check has_value
    // before using it.
    std::optional<T> answer;
    start([&](T value) { answer = std::move(value); });
    EXPECT_TRUE(runEventsUntil([&] { return answer.has_value(); }, std::chrono::seconds(10)))
        << "no answer";
    return answer;
}

// Connects to the headless shell's private session bus, not the user's. Qt keys named connections
// by `name`, so each name is closed again with disconnectFromBus, in TearDown or at the end of the
// case.
QDBusConnection shellBus(const QString& name) {
    return QDBusConnection::connectToBus(QString::fromStdString(gShell->sessionBus()), name);
}

}  // namespace

class GnomeShellClient : public GnomeShellExtension {
protected:
    void SetUp() override {
        GnomeShellExtension::SetUp();
        if (IsSkipped()) {
            return;
        }
        // Destroying app_ disconnects its connection, which gives up the bus name its SetUp
        // registered, so this client can own it.
        app_.reset();  // the client takes the application's name instead
        client_ = std::make_unique<ShellExtensionClient>(shellBus("quillo-client"));
        QString error;
        // Retried under the event loop until it succeeds, so a name not yet released after app_'s
        // disconnect does not fail the case at once; the last error is printed if it never does.
        ASSERT_TRUE(runEventsUntil([&] { return client_->ownAppName(&error); }))
            << error.toStdString();
    }
    void TearDown() override {
        // The client goes before its named connection is closed, and both before the base TearDown
        // stops the programs, drops the callers and removes the case folder.
        client_.reset();
        QDBusConnection::disconnectFromBus("quillo-client");
        GnomeShellExtension::TearDown();
    }

    std::unique_ptr<ShellExtensionClient> client_;
};

TEST_F(GnomeShellClient, CallsTheExtensionAsTheApplication) {
    using Selection = ShellExtensionClient::Selection;
    // A call that never answers counts as false here.
    auto flag = [](auto start) { return answerOf<bool>(start).value_or(false); };
    EXPECT_EQ(answerOf<std::optional<uint>>([&](auto done) { client_->version(done); }),
              std::optional<uint>(1));
    EXPECT_TRUE(flag([&](auto done) { client_->writeClipboard("from the client", done); }));
    EXPECT_EQ(answerOf<std::optional<QString>>(
                  [&](auto done) { client_->readText(Selection::clipboard, done); }),
              std::optional<QString>("from the client"));
    const auto pointer =
        answerOf<std::optional<QPoint>>([&](auto done) { client_->pointer(done); });
    ASSERT_TRUE(pointer && pointer->has_value());
    // The outer optional says the callback ran, the inner one that the extension gave a point;
    // 1280x800 is the monitor bound PointerIsOnTheMonitor also checks.
    EXPECT_TRUE(QRect(0, 0, 1280, 800).contains(**pointer));

    const auto window =
        answerOf<std::optional<ShellWindow>>([&](auto done) { client_->focusedWindow(done); });
    EXPECT_TRUE(window && window->has_value());

    QStringList pressed;
    // Connected before the key is bound and pressed, so the signal cannot arrive unobserved.
    QObject::connect(client_.get(), &ShellExtensionClient::keyPressed,
                     [&](const QString& name) { pressed << name; });
    EXPECT_TRUE(flag([&](auto done) { client_->bindKey("menu", "<Control><Alt><Super>m", done); }));
    EXPECT_TRUE(flag([&](auto done) {
        // These keysyms press the same combination as the accelerator bound above.
        client_->pressKeys({XKB_KEY_Control_L, XKB_KEY_Alt_L, XKB_KEY_Super_L, XKB_KEY_m}, done);
    }));
    EXPECT_TRUE(runEventsUntil([&] { return !pressed.isEmpty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(pressed, QStringList({"menu"}));
    EXPECT_TRUE(flag([&](auto done) { client_->unbindKey("menu", done); }));
    // Unbinding a name that is no longer bound answers false.
    EXPECT_FALSE(flag([&](auto done) { client_->unbindKey("menu", done); }));
}

// A second program cannot take the name, and without it gets no answer.
TEST_F(GnomeShellClient, AnotherProgramIsNotTheApplication) {
    // This connection never registers the application's name, so ownAppName must fail while the
    // fixture's app_ still holds it.
    ShellExtensionClient other(shellBus("quillo-other"));
    QString error;
    EXPECT_FALSE(other.ownAppName(&error));
    EXPECT_FALSE(error.isEmpty());
    const auto text = answerOf<std::optional<QString>>(
        [&](auto done) { other.readText(ShellExtensionClient::Selection::clipboard, done); });
    // The callback still runs; an empty inner value is how a refused call comes back.
    ASSERT_TRUE(text.has_value());
    EXPECT_FALSE(text->has_value());
    const auto window =
        answerOf<std::optional<ShellWindow>>([&](auto done) { other.focusedWindow(done); });
    ASSERT_TRUE(window.has_value());
    EXPECT_FALSE(window->has_value());
    // This named connection is not closed by TearDown, so the case closes it itself.
    QDBusConnection::disconnectFromBus("quillo-other");
}
