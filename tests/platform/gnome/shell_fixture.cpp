/*
 * Test helpers that talk to the extension over the headless shell's session bus and start programs
 * inside that shell. ShellCaller holds one named bus connection, may register the application's
 * bus name, sends blocking or event-loop-driven calls to the extension's object and records each
 * KeyPressed signal it receives. ShellClient spawns a program through gShell and stops it by
 * process id when destroyed. GnomeShellExtension skips every case when gShell is null; otherwise
 * it gives each case a fresh folder, an owner caller and a stranger caller. Its start helpers poll
 * FocusedWindow until the new program's window holds the focus.
 */
#include "gnome/shell_fixture.h"

#include "support/sway_server.h"
#include "support/wait_until.h"

#include <QDBusPendingCall>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

const QString kService = "ai.quillo.QuilloAI.Shell";
const QString kPath = "/ai/quillo/QuilloAI/Shell";
const QString kInterface = "ai.quillo.QuilloAI.Shell1";
// The name a caller must own; any other caller gets the NotAllowed error, as
// RefusesCallersOtherThanTheApplication checks.
const QString kAppName = "ai.quillo.QuilloAI";

}  // namespace

// Qt reuses a connection by name, so each live ShellCaller needs its own connectionName; the
// destructor closes it by that name.
ShellCaller::ShellCaller(const QString& connectionName, bool ownsAppName)
    : name_(connectionName),
      connection_(QDBusConnection::connectToBus(QString::fromStdString(gShell->sessionBus()),
                                                connectionName)) {
    EXPECT_TRUE(connection_.isConnected()) << connection_.lastError().message().toStdString();
    // Fails if another connection already owns the name, so only one owning caller can exist at a
    // time.
    if (ownsAppName) {
        EXPECT_TRUE(connection_.registerService(kAppName))
            << connection_.lastError().message().toStdString();
    }
    // No sender in the rule: whatever reaches this connection is kept.
    connection_.connect({}, kPath, kInterface, "KeyPressed", this, SLOT(onKeyPressed(QString)));
}

ShellCaller::~ShellCaller() {
    QDBusConnection::disconnectFromBus(name_);
}

void ShellCaller::onKeyPressed(const QString& name) {
    keysPressed_ << name;
}

QDBusMessage ShellCaller::call(const QString& method, const QVariantList& args) const {
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    message.setArguments(args);
    // QDBus::Block does not run the event loop, so signals that arrive meanwhile are delivered
    // only at the next event processing; Qt reads the timeout in milliseconds.
    return connection_.call(message, QDBus::Block,
                            static_cast<int>(scaledBound(std::chrono::seconds(10)).count()));
}

QVariantList ShellCaller::values(const QString& method, const QVariantList& args) const {
    const QDBusMessage reply = call(method, args);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage)
        << method.toStdString() << ": " << reply.errorName().toStdString() << " "
        << reply.errorMessage().toStdString();
    // After an error the EXPECT fails the case, but the error's arguments are still returned, so
    // callers check the count of values.
    return reply.arguments();
}

QVariantList ShellCaller::valuesRunningEvents(const QString& method,
                                              const QVariantList& args) const {
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    message.setArguments(args);
    // Polling isFinished inside runEventsUntil keeps this process's own windows answering the
    // shell while the call waits.
    QDBusPendingCall pending = connection_.asyncCall(message);
    EXPECT_TRUE(runEventsUntil([&] { return pending.isFinished(); }, std::chrono::seconds(10)))
        << method.toStdString() << " did not answer";
    const QDBusMessage reply = pending.reply();
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage)
        << method.toStdString() << ": " << reply.errorName().toStdString() << " "
        << reply.errorMessage().toStdString();
    return reply.arguments();
}

FocusedWindow ShellCaller::focused() const {
    const QVariantList v = values("FocusedWindow");
    // An error's empty list or any other count gives a default window, which the start helpers'
    // polling never matches.
    if (v.size() != 6) {
        return {};
    }
    return {v[0].toULongLong(), v[1].toString(), v[2].toString(),
            v[3].toString(),    v[4].toInt(),    v[5].toBool()};
}

bool ShellCaller::pressKeys(const std::vector<uint32_t>& keysyms) const {
    // QList<uint> is what makes the argument an array of 32-bit unsigned integers on the bus.
    QList<uint> list(keysyms.begin(), keysyms.end());
    const QVariantList v = values("PressKeys", {QVariant::fromValue(list)});
    return v.size() == 1 && v[0].toBool();
}

QString ShellCaller::readText(const QString& selection) const {
    const QVariantList v = values("ReadText", {selection});
    // The reply is a success flag and the text; a false flag or a reply of the wrong shape reads
    // as an empty string, the same as empty text.
    return v.size() == 2 && v[0].toBool() ? v[1].toString() : QString();
}

// GTK programs keep their settings in memory and start no accessibility bus.
ShellClient::ShellClient(const std::vector<std::string>& command, const std::string& log)
    : pid_(gShell->spawnClient(command, {{"GSETTINGS_BACKEND", "memory"}, {"NO_AT_BRIDGE", "1"}},
                               log)) {}

ShellClient::~ShellClient() {
    stopProcess(pid_);
}

void GnomeShellExtension::SetUp() {
    if (!gShell) {
        // After a skip in SetUp, TearDown still runs with folder_ empty, so no folder removal is
        // attempted.
        GTEST_SKIP()
            << "gnome-shell is not installed (scripts/install-deps.sh --tests installs it)";
    }
    std::string pattern = gShell->folder() + "/case-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern becomes the folder's path; it returns null
    // on failure.
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    folder_ = pattern;
    app_ = std::make_unique<ShellCaller>("quillo-app", true);
    stranger_ = std::make_unique<ShellCaller>("quillo-stranger", false);
}

void GnomeShellExtension::TearDown() {
    // Programs are stopped first, then the callers, and the folder goes last; the error_code keeps
    // a failed removal from throwing.
    clients_.clear();
    app_.reset();
    stranger_.reset();
    if (!folder_.empty()) {
        std::error_code error;
        fs::remove_all(folder_, error);
    }
}

std::string GnomeShellExtension::writeFile(const std::string& name, const std::string& text) const {
    const std::string path = folder_ + "/" + name;
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before any program opens it.
    std::ofstream(path) << text;
    return path;
}

std::string GnomeShellExtension::readFile(const std::string& name) const {
    // A missing file reads as an empty string, which suits readUntil's polling before a program
    // has saved.
    std::ifstream in(folder_ + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

FocusedWindow GnomeShellExtension::startGedit(const std::string& file) {
    clients_.push_back(std::make_unique<ShellClient>(
        std::vector<std::string>{"gedit", "--standalone", folder_ + "/" + file},
        folder_ + "/gedit.log"));
    const pid_t pid = clients_.back()->pid();
    FocusedWindow window;
    waitUntil(
        [&] {
            window = app_->focused();
            // Requiring the file name in the title waits for the document's window, not just any
            // window of this process; waitUntil's result is dropped, and the EXPECT below reports
            // a miss.
            return window.pid == pid && window.title.contains(QString::fromStdString(file));
        },
        std::chrono::seconds(30));
    EXPECT_EQ(window.pid, pid) << "gedit's window did not get the focus: "
                               << window.title.toStdString();
    return window;
}

FocusedWindow GnomeShellExtension::startConsole(const std::string& file) {
    // The script creates this marker just before exec, so its existence shows cat is about to
    // read; focus alone does not prove that.
    const std::string started = folder_ + "/" + file + ".started";
    // cat gets every byte at once (no line editing) and nothing is echoed.
    const std::string script =
        "stty -icanon -echo; : > '" + started + "'; exec cat > '" + folder_ + "/" + file + "'";
    clients_.push_back(std::make_unique<ShellClient>(
        std::vector<std::string>{"kgx", "--", "sh", "-c", script}, folder_ + "/kgx.log"));
    FocusedWindow window;
    waitUntil(
        [&] {
            window = app_->focused();
            return window.appId == "org.gnome.Console" && fs::exists(started);
        },
        std::chrono::seconds(30));
    EXPECT_EQ(window.appId.toStdString(), "org.gnome.Console")
        << "the console did not get the focus: " << window.wmClass.toStdString();
    EXPECT_TRUE(fs::exists(started)) << "the console's command did not start";
    return window;
}

bool GnomeShellExtension::waitForFocus(quint64 id) const {
    // Uses waitUntil's default bound.
    return waitUntil([&] { return app_->focused().id == id; });
}
