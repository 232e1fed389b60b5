#include "platform/wayland/portal_request.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace platform::wayland {
namespace {

const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");

// Where the portal puts the Request object of a call carrying `token`: the
// caller's unique bus name without its colon, dots made underscores.
QString requestPath(const QDBusConnection& bus, const QString& token) {
    QString sender = bus.baseService().mid(1);
    sender.replace(u'.', u'_');
    return QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender + u'/' + token;
}

}  // namespace

QString PortalRequest::uniqueToken(const QString& prefix) {
    static unsigned next = 0;
    return prefix + QString::number(++next);
}

PortalRequest::PortalRequest(const QDBusConnection& bus, QString path, QObject* context,
                             Answer answer)
    : QObject(context), bus_(bus), path_(std::move(path)), answer_(std::move(answer)) {
    bus_.connect(kPortalService, path_, kRequestInterface, QStringLiteral("Response"), this,
                 SLOT(onResponse(uint, QVariantMap)));
}

void PortalRequest::call(const QDBusConnection& bus, const QString& interface,
                         const QString& method, const QVariantList& arguments, QVariantMap options,
                         QObject* context, Answer answer, Wait wait) {
    const QString token = uniqueToken(QStringLiteral("quilloai"));
    options.insert(QStringLiteral("handle_token"), token);
    auto* request = new PortalRequest(bus, requestPath(bus, token), context, std::move(answer));
    QDBusMessage message =
        QDBusMessage::createMethodCall(kPortalService, kPortalPath, interface, method);
    message.setArguments(QVariantList(arguments) << options);
    if (wait == Wait::ForReply) {
        const QDBusMessage reply = bus.call(message, QDBus::Block, 10000);
        if (reply.type() == QDBusMessage::ErrorMessage) {
            QMetaObject::invokeMethod(
                request,
                [request, error = reply.errorMessage()] {
                    request->finish(2, {{QStringLiteral("error"), error}});
                },
                Qt::QueuedConnection);
        }
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), request);
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, request,
        [request](QDBusPendingCallWatcher* finished) {
            finished->deleteLater();
            const QDBusPendingReply<QDBusObjectPath> reply = *finished;
            if (reply.isError()) {
                request->finish(2, {{QStringLiteral("error"), reply.error().message()}});
            }
        });
}

void PortalRequest::onResponse(uint response, const QVariantMap& results) {
    finish(response, results);
}

void PortalRequest::finish(uint response, const QVariantMap& results) {
    if (finished_) {
        return;
    }
    finished_ = true;
    bus_.disconnect(kPortalService, path_, kRequestInterface, QStringLiteral("Response"), this,
                    SLOT(onResponse(uint, QVariantMap)));
    const Answer answer = std::move(answer_);
    deleteLater();
    answer(response, results);
}

}  // namespace platform::wayland
