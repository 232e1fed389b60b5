#include "platform/local_key_monitor.h"

#include "platform/key_codes.h"
#include "platform/modifier_keys.h"

#include <QCoreApplication>
#include <QKeyEvent>

#include <vector>

namespace platform {

LocalKeyMonitors::LocalKeyMonitors() {
    QCoreApplication::instance()->installEventFilter(this);
}

LocalKeyMonitors::~LocalKeyMonitors() {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        app->removeEventFilter(this);
    }
}

KeyMonitors::MonitorId KeyMonitorList::add(std::function<bool(const KeyEvent&)> handler) {
    const KeyMonitors::MonitorId id = nextId_++;
    handlers_[id] = std::move(handler);
    return id;
}

void KeyMonitorList::remove(KeyMonitors::MonitorId id) {
    handlers_.erase(id);
}

bool KeyMonitorList::run(const KeyEvent& key) const {
    // Latest first, as added; copies, since a handler may remove monitors.
    std::vector<std::function<bool(const KeyEvent&)>> handlers;
    for (auto it = handlers_.rbegin(); it != handlers_.rend(); ++it) {
        handlers.push_back(it->second);
    }
    for (const auto& handler : handlers) {
        if (handler(key)) {
            return true;
        }
    }
    return false;
}

std::optional<KeyEvent> LocalKeyMonitors::translate(const QKeyEvent& event) {
    switch (event.key()) {
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Meta:
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
        case Qt::Key_CapsLock:
        case Qt::Key_NumLock:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_Hyper_L:
        case Qt::Key_Hyper_R:
            return std::nullopt;
        default:
            break;
    }
    // The native scan code is the XKB keycode, the evdev code + 8, on X11
    // and on Wayland alike.
    const quint32 scanCode = event.nativeScanCode();
    if (scanCode < 8 || scanCode > 0xFFFF) {
        return std::nullopt;
    }
    const auto key = keyByEvdevCode(static_cast<std::uint16_t>(scanCode - 8));
    if (!key) {
        return std::nullopt;
    }
    return KeyEvent{key->virtualCode, keyFlagsOf(event.modifiers())};
}

bool LocalKeyMonitors::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if ((type != QEvent::KeyPress && type != QEvent::ShortcutOverride) || handlers_.empty()) {
        return QObject::eventFilter(watched, event);
    }
    auto* keyEvent = static_cast<QKeyEvent*>(event);
    const std::optional<KeyEvent> key = translate(*keyEvent);
    if (!key) {
        return false;
    }
    // A press is offered as a shortcut first (to the focus object, as
    // ShortcutOverride), then delivered as a key press unless a shortcut
    // took it; either may pass up through several widgets. The handlers run
    // once per press, at the first of these deliveries.
    const bool samePress = seen_ && seen_->scanCode == keyEvent->nativeScanCode() &&
                           seen_->timestamp == keyEvent->timestamp();
    bool swallowed = false;
    if (samePress) {
        swallowed = seen_->swallowed;
    } else {
        swallowed = handlers_.run(*key);
        seen_ = Seen{keyEvent->nativeScanCode(), keyEvent->timestamp(), swallowed};
    }
    if (swallowed && type == QEvent::ShortcutOverride) {
        // Accepted: no shortcut fires; the key press that follows is swallowed too.
        keyEvent->accept();
    }
    return swallowed;
}

}  // namespace platform
