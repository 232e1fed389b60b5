#pragma once

#include "platform/gnome/shell_extension_client.h"
#include "support/gnome_shell.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantList>

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The shell every case talks to (gnome_test_main.cpp); null when gnome-shell
// is not installed.
extern GnomeShell* gShell;

// The window with the keyboard focus, as the extension tells it.
using FocusedWindow = platform::gnome::ShellWindow;

// A connection to the shell's session bus that calls the extension and
// keeps every KeyPressed signal it receives.
class ShellCaller : public QObject {
    Q_OBJECT
public:
    // `ownsAppName`: whether it takes the application's bus name.
    ShellCaller(const QString& connectionName, bool ownsAppName);
    ~ShellCaller() override;

    QDBusMessage call(const QString& method, const QVariantList& args = {}) const;
    // The reply's values; fails the case when the call failed.
    QVariantList values(const QString& method, const QVariantList& args = {}) const;

    // The same, with Qt's event loop running until the reply: for calls that
    // wait on this process's own windows.
    QVariantList valuesRunningEvents(const QString& method, const QVariantList& args) const;

    FocusedWindow focused() const;
    bool pressKeys(const std::vector<uint32_t>& keysyms) const;
    QString readText(const QString& selection) const;

    QDBusConnection& connection() { return connection_; }
    const QStringList& keysPressed() const { return keysPressed_; }

private slots:
    void onKeyPressed(const QString& name);

private:
    QString name_;
    QDBusConnection connection_;
    QStringList keysPressed_;
};

// A client of the shell started by a case, stopped by its process id.
class ShellClient {
public:
    ShellClient(const std::vector<std::string>& command, const std::string& log);
    ~ShellClient();
    ShellClient(const ShellClient&) = delete;
    ShellClient& operator=(const ShellClient&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

class GnomeShellExtension : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A file in the case's own folder, holding `text`.
    std::string writeFile(const std::string& name, const std::string& text) const;
    std::string readFile(const std::string& name) const;

    // Starts gedit on a file and waits until its window has the focus; the
    // window's fields.
    FocusedWindow startGedit(const std::string& file);
    // Starts GNOME Console running `cat > file` and waits until its window
    // has the focus and cat runs.
    FocusedWindow startConsole(const std::string& file);
    // Waits until the focused window is `id`.
    bool waitForFocus(quint64 id) const;

    std::unique_ptr<ShellCaller> app_;
    std::unique_ptr<ShellCaller> stranger_;
    std::vector<std::unique_ptr<ShellClient>> clients_;
    std::string folder_;
};
