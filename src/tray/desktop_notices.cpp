#include "tray/desktop_notices.h"

#include "core/log.h"
#include "core/settings_store.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace {

const QString kTitle = QStringLiteral("QuilloAI");

std::string storedKey(const std::string& id) {
    return "notices." + id;
}

}  // namespace

DesktopNotices::DesktopNotices(SettingsStore& defaults,
                               std::function<bool(const QString&, const QString&)> trayMessage,
                               QObject* parent)
    : QObject(parent), defaults_(defaults), trayMessage_(std::move(trayMessage)) {}

void DesktopNotices::tellOnce(const std::string& id, const QString& body) {
    // Asked again in the same run (a refusal repeated): already handled.
    if (!toldThisRun_.insert(id).second) {
        return;
    }
    if (defaults_.boolValue(storedKey(id)).value_or(false)) {
        log("Уведомление уже показано раньше: " + body.toStdString());
        return;
    }
    log("Уведомление: " + body.toStdString());
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        tellOnTray(id, body, "нет сеансовой шины D-Bus");
        return;
    }
    QDBusMessage notify = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // app name, replaces id, icon, summary, body, actions, hints, timeout
    // (0: until the user closes it: it says what to do).
    notify << kTitle << 0u << QStringLiteral("quilloai") << kTitle << body << QStringList()
           << QVariantMap() << 0;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(notify), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, id, body](QDBusPendingCallWatcher* call) {
                call->deleteLater();
                const QDBusPendingReply<quint32> reply = *call;
                if (reply.isError()) {
                    tellOnTray(id, body, reply.error().message().toStdString());
                } else {
                    remember(id);
                }
            });
}

void DesktopNotices::tellOnTray(const std::string& id, const QString& body,
                                const std::string& whyNoNotification) {
    if (trayMessage_ && trayMessage_(kTitle, body)) {
        remember(id);
        return;
    }
    log("Уведомление не показано: " + whyNoNotification);
}

void DesktopNotices::remember(const std::string& id) {
    defaults_.setBool(storedKey(id), true);
}
