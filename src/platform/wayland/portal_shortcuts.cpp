#include "platform/wayland/portal_shortcuts.h"

#include "core/log.h"
#include "platform/wayland/portal_request.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusVariant>
#include <QStringList>
#include <QTimer>

namespace {

// One entry of BindShortcuts' a(sa{sv}): the shortcut's id and properties.
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut) {
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

}  // namespace

Q_DECLARE_METATYPE(PortalShortcut)

namespace platform::wayland {
namespace {

const QString kGlobalShortcuts = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kSessionInterface = QStringLiteral("org.freedesktop.portal.Session");

QString shortcutId(HotkeyHandle handle) {
    return QStringLiteral("quilloai-hotkey-") + QString::number(handle);
}

// The registrations as the portal's a(sa{sv}).
template <typename Entries>
QList<PortalShortcut> portalList(const Entries& entries) {
    QList<PortalShortcut> shortcuts;
    for (const auto& [handle, entry] : entries) {
        shortcuts.push_back(PortalShortcut{
            shortcutId(handle),
            {{QStringLiteral("description"), QString::fromStdString(entry.description)},
             {QStringLiteral("preferred_trigger"), QString::fromStdString(entry.trigger)}}});
    }
    return shortcuts;
}

}  // namespace

std::string PortalShortcuts::triggerText(std::uint32_t modifiers, const std::string& keysymName) {
    std::string text;
    const auto add = [&text](std::uint32_t bit, std::uint32_t held, const char* name) {
        if (held & bit) {
            text += name;
            text += '+';
        }
    };
    add(HotkeyModifier::Command, modifiers, "CTRL");
    add(HotkeyModifier::Option, modifiers, "ALT");
    add(HotkeyModifier::Shift, modifiers, "SHIFT");
    add(HotkeyModifier::Control, modifiers, "LOGO");
    return text + keysymName;
}

std::unique_ptr<PortalShortcuts> PortalShortcuts::create(std::string* whyNot,
                                                         qint64 repeatWindowMs) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        if (whyNot) {
            *whyNot = "no D-Bus session bus";
        }
        return nullptr;
    }
    QDBusMessage get = QDBusMessage::createMethodCall(
        kPortalService, kPortalPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    get.setArguments({kGlobalShortcuts, QStringLiteral("version")});
    const QDBusReply<QDBusVariant> version = bus.call(get, QDBus::Block, 5000);
    if (!version.isValid()) {
        if (whyNot) {
            *whyNot = "no desktop portal with GlobalShortcuts (" +
                      version.error().message().toStdString() + ")";
        }
        return nullptr;
    }
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
    // The slot's argument types must be known before the connection is made,
    // or the signal is received and never delivered.
    qRegisterMetaType<QDBusObjectPath>();
    std::unique_ptr<PortalShortcuts> shortcuts(new PortalShortcuts(bus, repeatWindowMs));
    if (!bus.connect(kPortalService, kPortalPath, kGlobalShortcuts, QStringLiteral("Activated"),
                     shortcuts.get(),
                     SLOT(onActivated(QDBusObjectPath, QString, qulonglong, QVariantMap)))) {
        if (whyNot) {
            *whyNot = "cannot receive the GlobalShortcuts portal's activations";
        }
        return nullptr;
    }
    return shortcuts;
}

PortalShortcuts::PortalShortcuts(QDBusConnection bus, qint64 repeatWindowMs)
    : bus_(std::move(bus)), repeatWindowMs_(repeatWindowMs) {
    clock_.start();
}

PortalShortcuts::~PortalShortcuts() {
    closeSession();
}

HotkeyHandle PortalShortcuts::add(const std::string& trigger, const std::string& description,
                                  std::function<void()> pressed) {
    const HotkeyHandle handle = nextHandle_++;
    entries_.emplace(handle, Entry{trigger, description, std::move(pressed)});
    scheduleBind();
    return handle;
}

bool PortalShortcuts::remove(HotkeyHandle handle) {
    if (entries_.erase(handle) == 0) {
        return false;
    }
    lastTaken_.erase(shortcutId(handle));
    scheduleBind();
    return true;
}

void PortalShortcuts::scheduleBind() {
    bound_ = false;
    if (bindPending_) {
        return;
    }
    bindPending_ = true;
    // The registrations of this turn of the loop go out together.
    QTimer::singleShot(0, this, [this] {
        if (!binding_) {
            bindAll();
        }
    });
}

QDBusMessage PortalShortcuts::closeCall() const {
    return QDBusMessage::createMethodCall(kPortalService, session_, kSessionInterface,
                                          QStringLiteral("Close"));
}

void PortalShortcuts::closeSession() {
    if (!session_.isEmpty()) {
        bus_.call(closeCall(), QDBus::NoBlock);
        session_.clear();
    }
}

void PortalShortcuts::bindAll() {
    bindPending_ = false;
    binding_ = true;
    // A session binds its shortcuts once: a changed set gets a new one, under
    // the same token once the old one is closed. KDE's back end (Plasma 5.27)
    // names the set by the application id and this token, and keeps the keys
    // the user gave it under that name; it takes the set from CreateSession,
    // and its BindShortcuts binds nothing new.
    if (session_.isEmpty()) {
        createSession();
        return;
    }
    auto* closing = new QDBusPendingCallWatcher(bus_.asyncCall(closeCall()), this);
    session_.clear();
    connect(closing, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* call) {
                call->deleteLater();
                createSession();
            });
}

void PortalShortcuts::createSession() {
    const QVariantMap options{
        {QStringLiteral("session_handle_token"), QStringLiteral("quilloai_hotkeys")},
        {QStringLiteral("shortcuts"), QVariant::fromValue(portalList(entries_))}};
    PortalRequest::call(bus_, kGlobalShortcuts, QStringLiteral("CreateSession"), {}, options, this,
                        [this](uint response, const QVariantMap& results) {
                            if (response != 0) {
                                logError(
                                    "Горячие клавиши: портал GlobalShortcuts отказал "
                                    "(CreateSession, ответ " +
                                    std::to_string(response) + ")");
                                bindEnded(false, false);
                                return;
                            }
                            session_ = results.value(QStringLiteral("session_handle")).toString();
                            bindShortcuts();
                        });
}

void PortalShortcuts::bindShortcuts() {
    PortalRequest::call(
        bus_, kGlobalShortcuts, QStringLiteral("BindShortcuts"),
        {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(portalList(entries_)),
         QString()},
        {}, this, [this](uint response, const QVariantMap& results) {
            if (response != 0) {
                logError("Горячие клавиши: портал GlobalShortcuts не назначил клавиши (ответ " +
                         std::to_string(response) + ")");
                bindEnded(false, false);
                return;
            }
            QList<PortalShortcut> bound;
            const QVariant list = results.value(QStringLiteral("shortcuts"));
            if (list.canConvert<QDBusArgument>()) {
                list.value<QDBusArgument>() >> bound;
            }
            // What the desktop made of them: "Ctrl+Alt+Meta+1" and the like.
            QStringList triggers;
            for (const PortalShortcut& shortcut : bound) {
                triggers
                    << shortcut.properties.value(QStringLiteral("trigger_description")).toString();
            }
            log("Горячие клавиши: портал назначил " + std::to_string(bound.size()) + " из " +
                std::to_string(entries_.size()) + " (" +
                triggers.join(QStringLiteral(", ")).toStdString() + ")");
            bindEnded(true, static_cast<std::size_t>(bound.size()) >= entries_.size());
        });
}

void PortalShortcuts::bindEnded(bool answered, bool allBound) {
    binding_ = false;
    // What changed while the portal was busy goes out now.
    if (bindPending_) {
        bindAll();
        return;
    }
    bound_ = answered;
    if (!allBound && refused_) {
        refused_();
    }
}

void PortalShortcuts::onActivated(const QDBusObjectPath& session, const QString& shortcutIdText,
                                  qulonglong timestamp, const QVariantMap&) {
    if (session.path() != session_) {
        return;
    }
    HotkeyHandle handle = 0;
    for (const auto& [candidate, entry] : entries_) {
        if (shortcutId(candidate) == shortcutIdText) {
            handle = candidate;
        }
    }
    if (handle == 0) {
        return;  // unregistered meanwhile
    }
    const qint64 now = clock_.elapsed();
    const auto last = lastTaken_.find(shortcutIdText);
    // KWin sends 0 for every press: no timestamp, only the window tells.
    const bool sameTimestamp =
        timestamp != 0 && last != lastTaken_.end() && last->second.timestamp == timestamp;
    if (last != lastTaken_.end() &&
        (sameTimestamp || now - last->second.arrivedMs < repeatWindowMs_)) {
        return;
    }
    lastTaken_[shortcutIdText] = Taken{timestamp, now};
    // The callback may register or unregister hotkeys, this one too.
    if (const std::function<void()> pressed = entries_.at(handle).pressed) {
        pressed();
    }
}

}  // namespace platform::wayland
