#include "platform/wayland/portal_keyboard.h"

#include "core/log.h"
#include "platform/desktop_services.h"
#include "platform/modifier_keys.h"
#include "platform/wayland/key_names.h"
#include "platform/wayland/portal_request.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusVariant>
#include <QPointer>

#include <xkbcommon/xkbcommon.h>

#include <vector>

namespace platform::wayland {
namespace {

const QString kRemoteDesktop = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString kSessionInterface = QStringLiteral("org.freedesktop.portal.Session");

// The portal's device types and persistence modes.
constexpr uint kDeviceKeyboard = 1;
constexpr uint kPersistUntilRevoked = 2;

// The modifier keys pressed around a stroke (evdev codes), in pressing order.
// The portal's strokes press Shift second, before Alt and Super (X11 and the
// virtual keyboard press it last, as kModifierKeys lists them): targets keep
// seeing the order they always saw.
constexpr std::uint64_t kPortalPressOrder[] = {KeyFlag::Command, KeyFlag::Shift, KeyFlag::Option,
                                               KeyFlag::Control};

std::vector<std::uint32_t> modifierKeys(std::uint64_t flags) {
    std::vector<std::uint32_t> keys;
    for (const std::uint64_t flag : kPortalPressOrder) {
        if (flags & flag) {
            keys.push_back(modifierKeyOf(flag).evdevCode);
        }
    }
    return keys;
}

}  // namespace

std::unique_ptr<PortalKeyboard> PortalKeyboard::create(RestoreTokenStore tokens,
                                                       std::string* whyNot) {
    const auto fail = [whyNot](std::string reason) {
        if (whyNot) {
            *whyNot = std::move(reason);
        }
        return nullptr;
    };
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return fail("no D-Bus session bus");
    }
    QDBusMessage get = QDBusMessage::createMethodCall(
        kPortalService, kPortalPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    get.setArguments({kRemoteDesktop, QStringLiteral("AvailableDeviceTypes")});
    const QDBusReply<QDBusVariant> types = bus.call(get, QDBus::Block, 5000);
    if (!types.isValid()) {
        return fail("no desktop portal with RemoteDesktop (" +
                    types.error().message().toStdString() + ")");
    }
    if ((types.value().variant().toUInt() & kDeviceKeyboard) == 0) {
        return fail("the RemoteDesktop portal offers no keyboard");
    }
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) {
        return fail("xkbcommon has no context");
    }
    xkb_keymap* keymap = compileUsKeymap(context);
    if (!keymap) {
        xkb_context_unref(context);
        return fail("cannot compile the \"us\" keymap");
    }
    std::unique_ptr<PortalKeyboard> keyboard(
        new PortalKeyboard(bus, std::move(tokens), context, keymap));
    keyboard->startSession(PortalRequest::Wait::ForReply);
    return keyboard;
}

PortalKeyboard::PortalKeyboard(QDBusConnection bus, RestoreTokenStore tokens, xkb_context* context,
                               xkb_keymap* keymap)
    : bus_(std::move(bus)), tokens_(std::move(tokens)), xkbContext_(context), keymap_(keymap) {}

PortalKeyboard::~PortalKeyboard() {
    if (!session_.isEmpty()) {
        bus_.call(QDBusMessage::createMethodCall(kPortalService, session_, kSessionInterface,
                                                 QStringLiteral("Close")),
                  QDBus::NoBlock);
    }
    xkb_keymap_unref(keymap_);
    xkb_context_unref(xkbContext_);
}

void PortalKeyboard::startSession(PortalRequest::Wait wait) {
    state_ = State::Starting;
    session_.clear();
    const QVariantMap options{
        {QStringLiteral("session_handle_token"), PortalRequest::uniqueToken("quilloai_keys")}};
    PortalRequest::call(
        bus_, kRemoteDesktop, QStringLiteral("CreateSession"), {}, options, this,
        [this](uint response, const QVariantMap& results) {
            if (response != 0) {
                sessionFailed("CreateSession", response, results);
                return;
            }
            session_ = results.value(QStringLiteral("session_handle")).toString();
            bus_.connect(kPortalService, session_, kSessionInterface, QStringLiteral("Closed"),
                         this, SLOT(onSessionClosed()));
            selectDevices();
        },
        wait);
}

void PortalKeyboard::selectDevices() {
    if (!tokens_.load) {
        selectDevicesWith({});
        return;
    }
    QPointer<PortalKeyboard> self(this);
    const QString session = session_;
    tokens_.load([self, session](const std::string& token) {
        // The session may have been closed or replaced meanwhile.
        if (self && !session.isEmpty() && self->session_ == session) {
            self->selectDevicesWith(token);
        }
    });
}

void PortalKeyboard::selectDevicesWith(const std::string& token) {
    QVariantMap options{{QStringLiteral("types"), kDeviceKeyboard},
                        {QStringLiteral("persist_mode"), kPersistUntilRevoked}};
    if (!token.empty()) {
        options.insert(QStringLiteral("restore_token"), QString::fromStdString(token));
    }
    PortalRequest::call(bus_, kRemoteDesktop, QStringLiteral("SelectDevices"),
                        {QVariant::fromValue(QDBusObjectPath(session_))}, options, this,
                        [this](uint response, const QVariantMap& results) {
                            if (response != 0) {
                                sessionFailed("SelectDevices", response, results);
                                return;
                            }
                            startDevices();
                        });
}

void PortalKeyboard::startDevices() {
    PortalRequest::call(
        bus_, kRemoteDesktop, QStringLiteral("Start"),
        {QVariant::fromValue(QDBusObjectPath(session_)), QString()}, {}, this,
        [this](uint response, const QVariantMap& results) {
            if (response != 0) {
                sessionFailed("Start", response, results);
                return;
            }
            if ((results.value(QStringLiteral("devices")).toUInt() & kDeviceKeyboard) == 0) {
                sessionFailed("Start (no keyboard granted)", response, results);
                return;
            }
            // A new token replaces the one used: the old one is spent.
            const QString token = results.value(QStringLiteral("restore_token")).toString();
            if (!token.isEmpty() && tokens_.save) {
                tokens_.save(token.toStdString());
            }
            state_ = State::Ready;
            log("Клавиши: сеанс портала RemoteDesktop начат");
            sendHeld();
        });
}

void PortalKeyboard::sessionFailed(const std::string& step, uint response,
                                   const QVariantMap& results) {
    const QString error = results.value(QStringLiteral("error")).toString();
    logError("Клавиши: портал RemoteDesktop отказал (" + step + ", ответ " +
             std::to_string(response) +
             (error.isEmpty() ? std::string() : ", " + error.toStdString()) + ")");
    if (!session_.isEmpty()) {
        bus_.call(QDBusMessage::createMethodCall(kPortalService, session_, kSessionInterface,
                                                 QStringLiteral("Close")),
                  QDBus::NoBlock);
        session_.clear();
    }
    // The next stroke asks again; the ones waiting are dropped.
    state_ = State::Idle;
    std::deque<Stroke> dropped = std::move(held_);
    held_.clear();
    for (Stroke& stroke : dropped) {
        stroke.done();
    }
    if (refused_) {
        refused_();
    }
}

void PortalKeyboard::onSessionClosed() {
    logWarning("Клавиши: портал закрыл сеанс RemoteDesktop");
    session_.clear();
    if (state_ == State::Ready) {
        state_ = State::Idle;
    }
}

void PortalKeyboard::postKey(std::uint16_t evdevCode, std::uint64_t flags,
                             std::function<void()> done) {
    if (!done) {
        done = [] {};
    }
    Stroke stroke{evdevCode, flags, std::move(done)};
    if (state_ == State::Ready && held_.empty()) {
        send(std::move(stroke));
        return;
    }
    held_.push_back(std::move(stroke));
    if (state_ == State::Idle) {
        startSession();
    }
}

void PortalKeyboard::sendHeld() {
    std::deque<Stroke> strokes = std::move(held_);
    held_.clear();
    for (Stroke& stroke : strokes) {
        send(std::move(stroke));
    }
}

void PortalKeyboard::send(Stroke stroke) {
    const std::vector<std::uint32_t> modifiers = modifierKeys(stroke.flags);
    for (const std::uint32_t key : modifiers) {
        events_.push_back(KeyEvent{key, true, nullptr});
    }
    events_.push_back(KeyEvent{stroke.evdevCode, true, nullptr});
    events_.push_back(KeyEvent{stroke.evdevCode, false, nullptr});
    for (auto key = modifiers.rbegin(); key != modifiers.rend(); ++key) {
        events_.push_back(KeyEvent{*key, false, nullptr});
    }
    events_.back().done = std::move(stroke.done);
    sendNextEvent();
}

void PortalKeyboard::sendNextEvent() {
    if (eventInFlight_ || events_.empty()) {
        return;
    }
    KeyEvent event = std::move(events_.front());
    events_.pop_front();
    QDBusMessage message = QDBusMessage::createMethodCall(
        kPortalService, kPortalPath, kRemoteDesktop, QStringLiteral("NotifyKeyboardKeycode"));
    message.setArguments({QVariant::fromValue(QDBusObjectPath(session_)), QVariantMap(),
                          static_cast<int>(event.evdevCode), event.pressed ? 1u : 0u});
    // One event at a time, the next after the portal's reply: the portal
    // handles each call on a thread of its own and passes it on from there,
    // so events sent together reach the compositor in any order (a
    // modifier's release before the key, Shift left held).
    eventInFlight_ = true;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, done = std::move(event.done)](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                if (finished->isError()) {
                    logError("Клавиши: портал не принял клавишу: " +
                             finished->error().message().toStdString());
                }
                eventInFlight_ = false;
                if (done) {
                    done();
                }
                sendNextEvent();
            });
}

std::string PortalKeyboard::keyName(std::uint16_t evdevCode) const {
    return keyNameOn(keymap_, evdevCode);
}

}  // namespace platform::wayland
