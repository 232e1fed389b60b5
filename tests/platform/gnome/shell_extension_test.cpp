// QuilloAI's GNOME Shell extension in a real headless GNOME Shell, called
// over D-Bus as the application calls it, with gedit and GNOME Console as
// the programs the user works in and the extension's own virtual keyboard as
// the user's hands.
#include "gnome/shell_fixture.h"

#include "support/wait_until.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QWidget>

#include <xkbcommon/xkbcommon-keysyms.h>

#include <gtest/gtest.h>

namespace {

const std::vector<uint32_t> kCtrlHome{XKB_KEY_Control_L, XKB_KEY_Home};
const std::vector<uint32_t> kDown{XKB_KEY_Down};
const std::vector<uint32_t> kHome{XKB_KEY_Home};
const std::vector<uint32_t> kShiftEnd{XKB_KEY_Shift_L, XKB_KEY_End};
const std::vector<uint32_t> kSelectAll{XKB_KEY_Control_L, XKB_KEY_a};
const std::vector<uint32_t> kPaste{XKB_KEY_Control_L, XKB_KEY_v};
const std::vector<uint32_t> kSave{XKB_KEY_Control_L, XKB_KEY_s};

}  // namespace

TEST_F(GnomeShellExtension, ReadsThePrimarySelectionOfGedit) {
    writeFile("primary.txt", "first line\nsecond line\nthird line\n");
    startGedit("primary.txt");
    for (const auto& keys : {kCtrlHome, kDown, kHome, kShiftEnd}) {
        ASSERT_TRUE(app_->pressKeys(keys));
    }
    EXPECT_EQ(readUntil([&] { return app_->readText("primary").toStdString(); }, "second line",
                        std::chrono::seconds(10)),
              "second line");
    EXPECT_EQ(app_->call("ReadText", {QString("secondary")}).type(), QDBusMessage::ErrorMessage);
}

TEST_F(GnomeShellExtension, FocusedWindowDescribesGedit) {
    writeFile("fields.txt", "text\n");
    const FocusedWindow window = startGedit("fields.txt");
    ASSERT_NE(window.id, 0u);
    EXPECT_EQ(window.wmClass.toStdString(), "gedit");
    EXPECT_EQ(window.appId.toStdString(), "org.gnome.gedit");
    EXPECT_TRUE(window.title.contains("fields.txt")) << window.title.toStdString();
    EXPECT_EQ(window.pid, clients_.back()->pid());
    EXPECT_TRUE(window.isWayland);
}

TEST_F(GnomeShellExtension, ClipboardPastesIntoGedit) {
    const std::string answer = "Привет, paste 👋🏽 done";
    writeFile("paste.txt", "to be replaced\n");
    startGedit("paste.txt");
    app_->values("WriteClipboard", {QString::fromStdString(answer)});
    EXPECT_EQ(app_->readText("clipboard").toStdString(), answer);
    ASSERT_TRUE(app_->pressKeys(kSelectAll));
    ASSERT_TRUE(app_->pressKeys(kPaste));
    // The paste is over once gedit marks its document changed; then it saves.
    ASSERT_TRUE(waitUntil([&] { return app_->focused().title.startsWith("*"); }))
        << app_->focused().title.toStdString();
    ASSERT_TRUE(app_->pressKeys(kSave));
    EXPECT_EQ(
        readUntil([&] { return readFile("paste.txt"); }, answer + "\n", std::chrono::seconds(10)),
        answer + "\n");
}

// A terminal pastes the clipboard with either of its keys (Shift+Insert alone
// pastes PRIMARY); cat shows what arrived.
TEST_F(GnomeShellExtension, ClipboardPastesIntoConsole) {
    startConsole("received.txt");
    std::string expected;
    const std::vector<std::pair<std::string, std::vector<uint32_t>>> pastes{
        {"ctrl shift v|", {XKB_KEY_Control_L, XKB_KEY_Shift_L, XKB_KEY_v}},
        {"ctrl shift insert|", {XKB_KEY_Control_L, XKB_KEY_Shift_L, XKB_KEY_Insert}},
    };
    for (const auto& [text, keys] : pastes) {
        app_->values("WriteClipboard", {QString::fromStdString(text)});
        ASSERT_TRUE(app_->pressKeys(keys));
        expected += text;
        // The console takes one paste before the clipboard changes again.
        EXPECT_EQ(
            readUntil([&] { return readFile("received.txt"); }, expected, std::chrono::seconds(10)),
            expected);
    }
}

TEST_F(GnomeShellExtension, ActivatesWindowsById) {
    writeFile("first.txt", "first\n");
    const FocusedWindow editor = startGedit("first.txt");
    const FocusedWindow console = startConsole("unused.txt");
    ASSERT_NE(editor.id, console.id);
    for (const auto& window : {editor, console, editor}) {
        const QVariantList ok = app_->values("ActivateWindow", {QVariant::fromValue(window.id)});
        ASSERT_EQ(ok.size(), 1);
        EXPECT_TRUE(ok[0].toBool());
        EXPECT_TRUE(waitForFocus(window.id)) << window.appId.toStdString();
    }
    const QVariantList gone =
        app_->values("ActivateWindow", {QVariant::fromValue(quint64(999999))});
    ASSERT_EQ(gone.size(), 1);
    EXPECT_FALSE(gone[0].toBool());
}

// A bound key reaches the application as a signal, and no one else; after
// UnbindKey it is an ordinary key again.
TEST_F(GnomeShellExtension, BoundKeysArriveAsSignals) {
    const std::vector<uint32_t> menuKeys{XKB_KEY_Control_L, XKB_KEY_Alt_L, XKB_KEY_Super_L,
                                         XKB_KEY_space};
    const std::vector<uint32_t> runKeys{XKB_KEY_Control_L, XKB_KEY_Alt_L, XKB_KEY_Super_L,
                                        XKB_KEY_1};
    auto bind = [&](const QString& name, const QString& accelerator) {
        const QVariantList ok = app_->values("BindKey", {name, accelerator});
        return ok.size() == 1 && ok[0].toBool();
    };
    ASSERT_TRUE(bind("menu", "<Control><Alt><Super>space"));
    ASSERT_TRUE(bind("run-1", "<Control><Alt><Super>1"));
    // Taken (by this very program), and not a key at all.
    EXPECT_FALSE(bind("again", "<Control><Alt><Super>space"));
    EXPECT_FALSE(bind("broken", "<Control>NoSuchKey"));

    ASSERT_TRUE(app_->pressKeys(menuKeys));
    ASSERT_TRUE(app_->pressKeys(runKeys));
    ASSERT_TRUE(
        runEventsUntil([&] { return app_->keysPressed().size() == 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(app_->keysPressed(), QStringList({"menu", "run-1"}));

    const QVariantList unbound = app_->values("UnbindKey", {QString("menu")});
    ASSERT_EQ(unbound.size(), 1);
    EXPECT_TRUE(unbound[0].toBool());
    ASSERT_TRUE(app_->pressKeys(menuKeys));
    ASSERT_TRUE(app_->pressKeys(runKeys));
    // Keys are handled in order: once run-1 is back, a menu press would be too.
    ASSERT_TRUE(
        runEventsUntil([&] { return app_->keysPressed().size() >= 3; }, std::chrono::seconds(10)));
    EXPECT_EQ(app_->keysPressed(), QStringList({"menu", "run-1", "run-1"}));

    // A call on the stranger's connection comes back after any signal the bus
    // sent it before: it got none.
    stranger_->call("Pointer");
    QCoreApplication::processEvents();
    EXPECT_TRUE(stranger_->keysPressed().isEmpty())
        << stranger_->keysPressed().join(",").toStdString();
    app_->values("UnbindKey", {QString("run-1")});
}

TEST_F(GnomeShellExtension, PointerIsOnTheMonitor) {
    const QVariantList v = app_->values("Pointer");
    ASSERT_EQ(v.size(), 2);
    EXPECT_GE(v[0].toInt(), 0);
    EXPECT_LT(v[0].toInt(), 1280);
    EXPECT_GE(v[1].toInt(), 0);
    EXPECT_LT(v[1].toInt(), 800);
}

// The application places its own windows, found by title; another program's
// window stays where it is.
TEST_F(GnomeShellExtension, PlacesOnlyTheCallersWindows) {
    writeFile("other.txt", "other\n");
    const FocusedWindow editor = startGedit("other.txt");
    QWidget window;
    window.setWindowTitle("Quillo placement");
    window.resize(200, 100);
    window.show();
    auto place = [&](const QString& title, int x, int y) {
        return app_->valuesRunningEvents("PlaceWindow", {title, x, y});
    };
    // Shown and placed by the shell (a new window gets the focus) before it
    // is moved: the shell's own placement of a new window comes last.
    ASSERT_TRUE(runEventsUntil([&] { return app_->focused().title == "Quillo placement"; },
                               std::chrono::seconds(10)));
    const QVariantList placed = place("Quillo placement", 300, 200);
    EXPECT_EQ(placed, QVariantList({true, 300, 200}));
    EXPECT_EQ(place("Quillo placement", 500, 420), QVariantList({true, 500, 420}));
    EXPECT_FALSE(place("No such window", 10, 10).value(0).toBool());
    EXPECT_FALSE(place(editor.title, 10, 10).value(0).toBool());
}

// Whoever does not own the application's name gets an error from every
// method, and the owner is still answered.
TEST_F(GnomeShellExtension, RefusesCallersOtherThanTheApplication) {
    const std::vector<std::pair<QString, QVariantList>> calls{
        {"ReadText", {QString("primary")}},
        {"WriteClipboard", {QString("stolen")}},
        {"PressKeys", {QVariant::fromValue(QList<uint>{XKB_KEY_a})}},
        {"FocusedWindow", {}},
        {"ActivateWindow", {QVariant::fromValue(quint64(1))}},
        {"Pointer", {}},
        {"BindKey", {QString("steal"), QString("<Super>k")}},
        {"UnbindKey", {QString("steal")}},
        {"PlaceWindow", {QString("Quillo placement"), 0, 0}},
    };
    app_->values("WriteClipboard", {QString("kept")});
    for (const auto& [method, args] : calls) {
        const QDBusMessage reply = stranger_->call(method, args);
        EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage) << method.toStdString();
        EXPECT_EQ(reply.errorName().toStdString(), "ai.quillo.QuilloAI.Shell1.Error.NotAllowed")
            << method.toStdString();
    }
    EXPECT_EQ(app_->readText("clipboard").toStdString(), "kept");
    EXPECT_EQ(app_->call("Pointer").type(), QDBusMessage::ReplyMessage);
}
