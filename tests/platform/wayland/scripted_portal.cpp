/*
 * Starts a private dbus-daemon, reads the address it prints, and on a thread of its own connects a
 * Service that takes the portal's name and object path on that bus. The Service answers any
 * GlobalShortcuts property Get with 1, and answers CreateSession and BindShortcuts with a request
 * path followed by a Response signal of 0, recording the triggers it was sent under a mutex. The
 * test thread reads those records through the accessors and sends Activated signals through
 * blocking queued calls onto the service's thread. Every accessor dereferences service_, so it
 * needs a portal that started.
 */
#include "wayland/scripted_portal.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QMetaObject>

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kShortcuts = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

// The portal's paths for a caller's requests and sessions.
QString pathFor(const QString& kind, const QString& sender, const QString& token) {
    // A sender ":1.42" with token "t7" gives ".../desktop/request/1_42/t7": the leading colon is
    // dropped and dots become underscores.
    QString name = sender.mid(1);
    name.replace(u'.', u'_');
    return kPath + u'/' + kind + u'/' + name + u'/' + token;
}

}  // namespace

class ScriptedPortal::Service final : public QDBusVirtualObject {
public:
    // The connection is named, and the destructor disconnects by that same name, so one Service is
    // connected at a time.
    explicit Service(const QString& address)
        : bus_(QDBusConnection::connectToBus(address, QStringLiteral("scripted-portal"))) {}
    ~Service() override { QDBusConnection::disconnectFromBus(QStringLiteral("scripted-portal")); }

    // The object is registered before the name is claimed, so a call that arrives once the name is
    // visible finds the object.
    bool start() {
        return bus_.isConnected() &&
               bus_.registerVirtualObject(kPath, this, QDBusConnection::SingleNode) &&
               bus_.registerService(kService);
    }

    QString introspect(const QString&) const override { return {}; }

    // Returning true means the message was answered here; false leaves it unhandled.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QList<QVariant> arguments = message.arguments();
        // A Get carries the interface and the property name; any property of GlobalShortcuts gets
        // an unsigned 1 in a variant, and every other interface gets InvalidArgs.
        if (message.member() == "Get" && arguments.size() == 2) {
            if (arguments.at(0).toString() != kShortcuts) {
                connection.send(message.createErrorReply(QDBusError::InvalidArgs, "no such"));
                return true;
            }
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(1u))));
            return true;
        }
        // The options map is the last argument of every GlobalShortcuts call, so a call without
        // arguments is not handled.
        if (message.interface() != kShortcuts || arguments.isEmpty()) {
            return false;
        }
        const QVariantMap options = qdbus_cast<QVariantMap>(arguments.last());
        // The reply carries this path, and the Response signal is then sent on it.
        const QString request =
            pathFor("request", message.service(), options.value("handle_token").toString());
        QVariantMap results;
        // The stored session path is the one activate() later sends its signals for; when the
        // shortcuts option is absent, createdWith_ is emptied.
        if (message.member() == "CreateSession") {
            const std::lock_guard lock(mutex_);
            session_ = pathFor("session", message.service(),
                               options.value("session_handle_token").toString());
            results.insert("session_handle", session_);
            const QVariant set = options.value("shortcuts");
            createdWith_ = set.canConvert<QDBusArgument>() ? triggersOf(set.value<QDBusArgument>())
                                                           : std::map<std::string, std::string>();
        } else if (message.member() == "BindShortcuts" && arguments.size() == 4) {
            std::map<std::string, std::string> shortcuts =
                triggersOf(arguments.at(1).value<QDBusArgument>());
            const std::lock_guard lock(mutex_);
            bound_ = std::move(shortcuts);
            ++bindCalls_;
        } else {
            return false;
        }
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        QDBusMessage response = QDBusMessage::createSignal(
            request, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
        response << 0u << results;
        connection.send(response);
        return true;
    }

    // A shortcuts a(sa{sv}) as id to preferred trigger.
    static std::map<std::string, std::string> triggersOf(const QDBusArgument& list) {
        std::map<std::string, std::string> shortcuts;
        list.beginArray();
        while (!list.atEnd()) {
            QString id;
            QVariantMap properties;
            list.beginStructure();
            list >> id >> properties;
            list.endStructure();
            shortcuts[id.toStdString()] =
                properties.value("preferred_trigger").toString().toStdString();
        }
        list.endArray();
        return shortcuts;
    }

    void activate(const QString& id, qulonglong timestamp) {
        QString session;
        {
            const std::lock_guard lock(mutex_);
            session = session_;
        }
        QDBusMessage signal =
            QDBusMessage::createSignal(kPath, kShortcuts, QStringLiteral("Activated"));
        signal << QVariant::fromValue(QDBusObjectPath(session)) << id << timestamp << QVariantMap();
        bus_.send(signal);
    }

    // Guards bound_, createdWith_, bindCalls_ and session_, which the service thread writes and
    // the test thread reads.
    mutable std::mutex mutex_;
    std::map<std::string, std::string> bound_;
    std::map<std::string, std::string> createdWith_;
    int bindCalls_ = 0;

private:
    QDBusConnection bus_;
    QString session_;
};

ScriptedPortal::ScriptedPortal() {
    bus_.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
    // Without a running daemon or its address line within 5 s, the constructor returns with
    // started_ false, no thread and no service.
    if (!bus_.waitForStarted(5000) || !bus_.waitForReadyRead(5000)) {
        return;
    }
    address_ = QString::fromUtf8(bus_.readLine()).trimmed();
    context_ = new QObject;
    context_->moveToThread(&thread_);
    // context_ lives on thread_ and is deleted there once the thread finishes.
    QObject::connect(&thread_, &QThread::finished, context_, &QObject::deleteLater);
    thread_.start();
    // The service is made on its thread, so its messages are handled there.
    bool ok = false;
    // The blocking call waits until the service exists and has started, which is why ok may be
    // captured by reference.
    QMetaObject::invokeMethod(
        context_,
        [this, &ok] {
            service_ = new Service(address_);
            ok = service_->start();
        },
        Qt::BlockingQueuedConnection);
    started_ = ok;
}

ScriptedPortal::~ScriptedPortal() {
    if (thread_.isRunning()) {
        // The service is deleted on its own thread before that thread quits; the daemon is
        // terminated only afterwards.
        QMetaObject::invokeMethod(
            context_, [this] { delete service_; }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    if (bus_.state() != QProcess::NotRunning) {
        bus_.terminate();
        bus_.waitForFinished(5000);
    }
}

std::map<std::string, std::string> ScriptedPortal::bound() const {
    // Each accessor returns a copy taken under the service's lock.
    const std::lock_guard lock(service_->mutex_);
    return service_->bound_;
}

std::map<std::string, std::string> ScriptedPortal::createdWith() const {
    const std::lock_guard lock(service_->mutex_);
    return service_->createdWith_;
}

int ScriptedPortal::bindCalls() const {
    const std::lock_guard lock(service_->mutex_);
    return service_->bindCalls_;
}

void ScriptedPortal::activate(const std::string& id, qulonglong timestamp) {
    // Sent from the service's own thread, where its connection lives.
    QMetaObject::invokeMethod(
        context_,
        [this, id = QString::fromStdString(id), timestamp] { service_->activate(id, timestamp); },
        Qt::BlockingQueuedConnection);
}
