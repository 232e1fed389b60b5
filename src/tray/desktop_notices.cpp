/*
 * Shows notices to the user through the desktop notification service on the session D-Bus, and
 * falls back to the tray icon's message when there is no bus or the Notify call ends in an error.
 * sendNotification queues the call and reports the service's answer later, and
 * DesktopNotices::show sends that answer either to the `shown` callback or on to showOnTray.
 * tellOnce filters twice: by a set of ids kept for this run, and by a boolean in the settings that
 * remember sets only once the notice was really shown. tell skips both filters and uses the
 * service's default timeout.
 */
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

// The settings key of a once-only notice: for id "x" it is "notices.x".
std::string storedKey(const std::string& id) {
    return "notices." + id;
}

}  // namespace

// True means only that the call was queued; a failure of the call itself reaches the caller
// through `answered`, never through the return value.
bool sendNotification(const QString& body, int timeoutMs, QObject* context,
                      std::function<void(std::optional<std::string> error)> answered) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return false;
    }
    QDBusMessage notify = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // app name, replaces id, icon, summary, body, actions, hints, timeout.
    notify << kTitle << 0u << QStringLiteral("quilloai") << kTitle << body << QStringList()
           << QVariantMap() << timeoutMs;
    // The watcher is a child of `context`, so destroying `context` also destroys a pending watcher
    // and its connection, and `answered` then never runs.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(notify), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [answered = std::move(answered)](QDBusPendingCallWatcher* call) {
                         // deleteLater rather than delete, because the watcher is still inside its
                         // own finished signal.
                         call->deleteLater();
                         // Any reply carrying an error becomes that error's message; a normal
                         // reply gives `answered` no error.
                         const QDBusPendingReply<quint32> reply = *call;
                         if (answered) {
                             answered(reply.isError() ? std::optional<std::string>(
                                                            reply.error().message().toStdString())
                                                      : std::nullopt);
                         }
                     });
    return true;
}

DesktopNotices::DesktopNotices(SettingsStore& defaults,
                               std::function<bool(const QString&, const QString&)> trayMessage,
                               QObject* parent)
    : QObject(parent), defaults_(defaults), trayMessage_(std::move(trayMessage)) {}

void DesktopNotices::tellOnce(const std::string& id, const QString& body) {
    // Asked again in the same run (a refusal repeated): already handled.
    if (!toldThisRun_.insert(id).second) {
        return;
    }
    // A missing key reads as not shown yet.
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
    // The lambda captures `this`, which is also the context, so it only runs while this object
    // lives.
    const bool sent = sendNotification(body, timeoutMs, this,
                                       [this, body, shown](std::optional<std::string> error) {
                                           if (error) {
                                               showOnTray(body, *error, shown);
                                           } else if (shown) {
                                               shown();
                                           }
                                       });
    if (!sent) {
        // No session bus: the notice goes straight to the tray, with this reason kept for the
        // warning in case the tray fails too.
        showOnTray(body, "нет сеансовой шины D-Bus", shown);
    }
}

void DesktopNotices::showOnTray(const QString& body, const std::string& whyNoNotification,
                                const std::function<void()>& shown) {
    // When trayMessage_ is empty or returns false, `shown` does not run, so a tellOnce notice
    // stays unremembered and is tried again at the next start.
    if (trayMessage_ && trayMessage_(kTitle, body)) {
        if (shown) {
            shown();
        }
        return;
    }
    logWarning("Уведомление не показано: " + whyNoNotification);
}

void DesktopNotices::remember(const std::string& id) {
    defaults_.setBool(storedKey(id), true);
}
