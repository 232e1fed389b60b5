#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <set>
#include <string>

class SettingsStore;

// Sends one desktop notification (org.freedesktop.Notifications) titled
// "QuilloAI", without waiting; `timeoutMs` as Notify takes it (-1: the
// service's default, 0: until closed). `answered` runs from the event loop,
// while `context` lives, once the service has answered: with nothing, or
// with the error the call ended in. False, and nothing runs, when there is
// no session bus.
bool sendNotification(const QString& body, int timeoutMs, QObject* context,
                      std::function<void(std::optional<std::string> error)> answered);

// Tells the user, once, what this desktop does not let QuilloAI do (no global
// hotkeys, no tray, only XWayland windows, keys refused), so a missing means
// never fails silently, and, each time, what just failed where no bell is
// heard (an answer left on the clipboard): a desktop notification
// (org.freedesktop.Notifications), or the tray icon's message where no
// notification service answers. A notice told once and shown
// is remembered in the settings ("notices.<id>": true) and not shown again;
// one that could not be shown is tried again at the next start. Every notice
// also goes to the log, told or not. Main thread; the D-Bus call is asynchronous.
class DesktopNotices : public QObject {
    Q_OBJECT

public:
    // `trayMessage` shows a message on the tray icon and says whether it
    // could (there is an icon on a tray).
    DesktopNotices(SettingsStore& defaults,
                   std::function<bool(const QString& title, const QString& body)> trayMessage,
                   QObject* parent = nullptr);

    // At most once a run; a notice that could not be shown is tried again
    // at the next start.
    void tellOnce(const std::string& id, const QString& body);
    // Each time: what just happened.
    void tell(const QString& body);

private:
    // A notification (`timeoutMs` as Notify takes it), or where none can be
    // shown the tray icon's message; `shown` runs once either was.
    void show(const QString& body, int timeoutMs, std::function<void()> shown);
    void showOnTray(const QString& body, const std::string& whyNoNotification,
                    const std::function<void()>& shown);
    void remember(const std::string& id);

    SettingsStore& defaults_;
    std::function<bool(const QString&, const QString&)> trayMessage_;
    std::set<std::string> toldThisRun_;
};
