/*
 * Wraps the D-Bus interface of the shell extension: the constructor forwards the extension's
 * KeyPressed signal as keyPressed, ownAppName claims the application's well-known bus name, and
 * each request sends one asynchronous method call. Most requests go through call, which accepts
 * only a method return with exactly the expected number of arguments and otherwise logs and passes
 * nothing on. callForFlag narrows a one-value answer to a bool, and version alone reads a property
 * instead. Each pending watcher is a child of the client, so answers still in flight are dropped
 * with it.
 */
#include "platform/gnome/shell_extension_client.h"

#include "core/log.h"

#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace platform::gnome {

namespace {

// Every request and the signal subscription address this destination, object path and interface.
const QString kService = "ai.quillo.QuilloAI.Shell";
const QString kPath = "/ai/quillo/QuilloAI/Shell";
const QString kInterface = "ai.quillo.QuilloAI.Shell1";

}  // namespace

ShellExtensionClient::ShellExtensionClient(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
    // The extension sends its signals to the application alone.
    bus_.connect(kService, kPath, kInterface, "KeyPressed", this, SIGNAL(keyPressed(QString)));
}

bool ShellExtensionClient::ownAppName(QString* error) {
    // DontQueueService makes the request fail at once instead of waiting in line for the name, and
    // DontAllowReplacement keeps another connection from taking it over later.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
        bus_.interface()->registerService(kAppName, QDBusConnectionInterface::DontQueueService,
                                          QDBusConnectionInterface::DontAllowReplacement);
    // A valid reply other than ServiceRegistered means the name is held elsewhere; an invalid
    // reply means the bus call itself failed, and its message is reported instead.
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        return true;
    }
    if (error) {
        *error = reply.isValid() ? QString("%1 belongs to another program").arg(kAppName)
                                 : reply.error().message();
    }
    return false;
}

void ShellExtensionClient::call(const QString& method, const QVariantList& args, int answers,
                                Reply reply) {
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    message.setArguments(args);
    // Parented to the client, so destroying the client deletes the watcher and its callback never
    // runs.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [method, answers, reply = std::move(reply)](QDBusPendingCallWatcher* finished) {
                // Deferred, because the watcher is still emitting the signal that runs this
                // lambda.
                finished->deleteLater();
                const QDBusMessage answer = finished->reply();
                // A wrong argument count counts as failure too: for example, a ReadText answer
                // with one value instead of two is logged with an empty error name and message,
                // and reaches `reply` as nothing.
                if (answer.type() != QDBusMessage::ReplyMessage ||
                    answer.arguments().size() != answers) {
                    logWarning("GNOME Shell extension: " + method.toStdString() +
                               " failed: " + answer.errorName().toStdString() + " " +
                               answer.errorMessage().toStdString());
                    reply(std::nullopt);
                    return;
                }
                reply(answer.arguments());
            });
}

void ShellExtensionClient::callForFlag(const QString& method, const QVariantList& args,
                                       std::function<void(bool)> done) {
    // A failed call and an answer of false both reach `done` as false.
    call(method, args, 1, [done = std::move(done)](const std::optional<QVariantList>& values) {
        done(values && values->at(0).toBool());
    });
}

void ShellExtensionClient::version(std::function<void(std::optional<uint>)> done) {
    // Read through the standard Properties interface rather than call(), because the answer is a
    // variant; failures here are not logged.
    QDBusMessage message =
        QDBusMessage::createMethodCall(kService, kPath, "org.freedesktop.DBus.Properties", "Get");
    message.setArguments({kInterface, QString("Version")});
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                const QDBusPendingReply<QDBusVariant> reply = *finished;
                if (reply.isError()) {
                    done(std::nullopt);
                    return;
                }
                // QVariant::toUInt yields 0 when the value does not convert.
                done(reply.value().variant().toUInt());
            });
}

void ShellExtensionClient::readText(Selection selection,
                                    std::function<void(std::optional<QString>)> done) {
    // Any value other than primary asks for the clipboard.
    const QString name = selection == Selection::primary ? "primary" : "clipboard";
    call("ReadText", {name}, 2,
         [done = std::move(done)](const std::optional<QVariantList>& values) {
             // The first value reports whether the extension could read the selection, and the
             // second is the text. A false flag gives nothing even though the call itself
             // succeeded.
             if (values && values->at(0).toBool()) {
                 done(values->at(1).toString());
             } else {
                 done(std::nullopt);
             }
         });
}

void ShellExtensionClient::writeClipboard(const QString& text, std::function<void(bool)> done) {
    // The method answers no values, so success means only that a method return arrived.
    call("WriteClipboard", {text}, 0,
         [done = std::move(done)](const std::optional<QVariantList>& values) {
             done(values.has_value());
         });
}

void ShellExtensionClient::pressKeys(const std::vector<uint32_t>& keysyms,
                                     std::function<void(bool)> done) {
    // Converted to QList<uint>, a container type that QtDBus marshals as an array.
    const QList<uint> list(keysyms.begin(), keysyms.end());
    callForFlag("PressKeys", {QVariant::fromValue(list)}, std::move(done));
}

void ShellExtensionClient::focusedWindow(std::function<void(std::optional<ShellWindow>)> done) {
    // The six values are read by position into ShellWindow's fields, in declaration order: id,
    // wmClass, appId, title, pid, isWayland.
    call("FocusedWindow", {}, 6, [done = std::move(done)](const std::optional<QVariantList>& v) {
        if (!v) {
            done(std::nullopt);
            return;
        }
        done(ShellWindow{v->at(0).toULongLong(), v->at(1).toString(), v->at(2).toString(),
                         v->at(3).toString(), v->at(4).toInt(), v->at(5).toBool()});
    });
}

void ShellExtensionClient::activateWindow(quint64 id, std::function<void(bool)> done) {
    callForFlag("ActivateWindow", {QVariant::fromValue(id)}, std::move(done));
}

void ShellExtensionClient::pointer(std::function<void(std::optional<QPoint>)> done) {
    call("Pointer", {}, 2, [done = std::move(done)](const std::optional<QVariantList>& v) {
        done(v ? std::optional<QPoint>(QPoint(v->at(0).toInt(), v->at(1).toInt())) : std::nullopt);
    });
}

void ShellExtensionClient::bindKey(const QString& name, const QString& accelerator,
                                   std::function<void(bool)> done) {
    callForFlag("BindKey", {name, accelerator}, std::move(done));
}

void ShellExtensionClient::unbindKey(const QString& name, std::function<void(bool)> done) {
    callForFlag("UnbindKey", {name}, std::move(done));
}

void ShellExtensionClient::placeWindow(const QString& title, QPoint topLeft,
                                       std::function<void(std::optional<QPoint>)> done) {
    // The answer is a success flag, then the x and y of where the frame was placed.
    call("PlaceWindow", {title, topLeft.x(), topLeft.y()}, 3,
         [done = std::move(done)](const std::optional<QVariantList>& v) {
             if (v && v->at(0).toBool()) {
                 done(QPoint(v->at(1).toInt(), v->at(2).toInt()));
             } else {
                 done(std::nullopt);
             }
         });
}

}  // namespace platform::gnome
