#pragma once

#include "platform/desktop_services.h"

#include <QObject>

#include <functional>
#include <map>
#include <optional>

class QKeyEvent;

namespace platform {

// The handlers of key presses in our own windows: the latest added runs
// first, until one swallows the key. Any handler may add or remove monitors
// while it runs.
class KeyMonitorList {
public:
    KeyMonitors::MonitorId add(std::function<bool(const KeyEvent&)> handler);
    void remove(KeyMonitors::MonitorId id);
    bool empty() const { return handlers_.empty(); }
    // True when a handler swallowed the key.
    bool run(const KeyEvent& key) const;

private:
    std::map<KeyMonitors::MonitorId, std::function<bool(const KeyEvent&)>> handlers_;
    KeyMonitors::MonitorId nextId_ = 1;
};

// Key presses in QuilloAI's own windows, seen by an application event
// filter before any widget or shortcut acts on them. Modifier keys pressed
// alone are not key presses here, and keys outside the key-code table are
// passed through unseen.
class LocalKeyMonitors final : public QObject {
public:
    LocalKeyMonitors();
    ~LocalKeyMonitors() override;

    KeyMonitors::MonitorId add(std::function<bool(const KeyEvent&)> handler) {
        return handlers_.add(std::move(handler));
    }
    void remove(KeyMonitors::MonitorId id) { handlers_.remove(id); }

    bool eventFilter(QObject* watched, QEvent* event) override;

    // The virtual key and KeyFlag bits of a Qt key event; nothing for a
    // modifier key or a key the table does not know.
    static std::optional<KeyEvent> translate(const QKeyEvent& event);

private:
    KeyMonitorList handlers_;
    // The press whose shortcut check already ran the handlers, so its key
    // press event is not seen twice.
    struct Seen {
        quint32 scanCode;
        quint64 timestamp;
        bool swallowed;
    };
    std::optional<Seen> seen_;
};

}  // namespace platform
