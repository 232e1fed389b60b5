#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <set>
#include <string>

class SettingsStore;

// Tells the user, once, what this desktop does not let QuilloAI do (no global
// hotkeys, no tray, only XWayland windows), so a missing means never fails
// silently: a desktop notification (org.freedesktop.Notifications), or the
// tray icon's message where no notification service answers. A notice shown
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

private:
    // Where no notification could be shown: the tray icon's message, if any.
    void tellOnTray(const std::string& id, const QString& body,
                    const std::string& whyNoNotification);
    void remember(const std::string& id);

    SettingsStore& defaults_;
    std::function<bool(const QString&, const QString&)> trayMessage_;
    std::set<std::string> toldThisRun_;
};
