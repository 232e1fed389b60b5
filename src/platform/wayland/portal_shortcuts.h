#pragma once

#include "platform/desktop_services.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace platform::wayland {

// Global hotkeys through the desktop portal's GlobalShortcuts interface: one
// session holding every hotkey registered, each with the combination asked
// for as its preferred trigger ("CTRL+ALT+LOGO+space"; the desktop may let
// the user change it). Binding is asynchronous: a registration answers at
// once and the whole set is sent to the portal once the calls of this turn
// of the event loop are made, in a new session (a session binds once). An
// activation calls the hotkey's callback once per press: the portal may
// announce one press more than once: an activation of the same hotkey with
// the (nonzero) timestamp of the last one taken, or arriving within
// kRepeatWindowMs of it, is dropped. KWin's timestamps are all 0: there only
// the window tells a repeat.
// Main thread only; after create, no call waits for the bus.
class PortalShortcuts final : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kRepeatWindowMs = 150;

    // Nothing (and the reason) when there is no session bus or no portal
    // with GlobalShortcuts. Reads one property of the portal, waiting for
    // its answer; the session itself is created asynchronously.
    // `repeatWindowMs` is kRepeatWindowMs but in tests.
    static std::unique_ptr<PortalShortcuts> create(std::string* whyNot,
                                                   qint64 repeatWindowMs = kRepeatWindowMs);
    ~PortalShortcuts() override;
    PortalShortcuts(const PortalShortcuts&) = delete;
    PortalShortcuts& operator=(const PortalShortcuts&) = delete;

    // `trigger` in the portal's notation (see triggerText); `description`
    // is what the desktop shows for it in its shortcut settings. `pressed`
    // runs at each press.
    HotkeyHandle add(const std::string& trigger, const std::string& description,
                     std::function<void()> pressed);
    // False when `handle` is not registered.
    bool remove(HotkeyHandle handle);

    // Whether the portal has answered the binding of the set last sent.
    bool bound() const { return bound_; }
    // Runs each time the portal binds fewer hotkeys than were sent, or none.
    void setRefusalHandler(std::function<void()> handler) { refused_ = std::move(handler); }

    // The portal's text for a combination: the modifiers (HotkeyModifier
    // bits: CTRL for Command, ALT for Option, SHIFT, LOGO for Control) and
    // the keysym name of the key, joined with "+".
    static std::string triggerText(std::uint32_t modifiers, const std::string& keysymName);

private Q_SLOTS:
    void onActivated(const QDBusObjectPath& session, const QString& shortcutId,
                     qulonglong timestamp, const QVariantMap& options);

private:
    struct Entry {
        std::string trigger;
        std::string description;
        std::function<void()> pressed;
    };
    PortalShortcuts(QDBusConnection bus, qint64 repeatWindowMs);

    void scheduleBind();
    // A new session with the whole set, then BindShortcuts.
    void bindAll();
    void createSession();
    void bindShortcuts();
    // `answered`: the portal took the set; `allBound`: it bound every one.
    void bindEnded(bool answered, bool allBound);
    // Close for the current session; closeSession sends it without waiting.
    QDBusMessage closeCall() const;
    void closeSession();

    QDBusConnection bus_;
    std::function<void()> refused_;
    QString session_;
    bool binding_ = false;
    bool bindPending_ = false;
    bool bound_ = false;
    std::map<HotkeyHandle, Entry> entries_;
    HotkeyHandle nextHandle_ = 1;
    // The last press taken, per shortcut: the portal's timestamp, and when it came.
    struct Taken {
        qulonglong timestamp;
        qint64 arrivedMs;
    };
    std::map<QString, Taken> lastTaken_;
    QElapsedTimer clock_;
    qint64 repeatWindowMs_;
};

}  // namespace platform::wayland
