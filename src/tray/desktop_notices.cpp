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
    // Until the user closes it: it says what to do.
    show(body, 0, [this, id] { remember(id); });
}

void DesktopNotices::tell(const QString& body) {
    log("Уведомление: " + body.toStdString());
    show(body, -1, nullptr);
}

void DesktopNotices::show(const QString& body, int timeoutMs, std::function<void()> shown) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        showOnTray(body, "нет сеансовой шины D-Bus", shown);
        return;
    }
    QDBusMessage notify = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // app name, replaces id, icon, summary, body, actions, hints, timeout
    // (-1: the server's default; 0: until closed).
    notify << kTitle << 0u << QStringLiteral("quilloai") << kTitle << body << QStringList()
           << QVariantMap() << timeoutMs;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(notify), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, body, shown](QDBusPendingCallWatcher* call) {
                call->deleteLater();
                const QDBusPendingReply<quint32> reply = *call;
                if (reply.isError()) {
                    showOnTray(body, reply.error().message().toStdString(), shown);
                } else if (shown) {
                    shown();
                }
            });
}

void DesktopNotices::showOnTray(const QString& body, const std::string& whyNoNotification,
                                const std::function<void()>& shown) {
    if (trayMessage_ && trayMessage_(kTitle, body)) {
        if (shown) {
            shown();
        }
        return;
    }
    log("Уведомление не показано: " + whyNoNotification);
}

void DesktopNotices::remember(const std::string& id) {
    defaults_.setBool(storedKey(id), true);
}
