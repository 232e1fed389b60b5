#pragma once

#include "platform/wayland/portal_request.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

struct xkb_context;
struct xkb_keymap;

namespace platform::wayland {

// Where the RemoteDesktop portal's restore token is kept between runs, so
// that a session started once is started again with no question to the user.
// `load` calls its argument back, on the main thread, with the saved token
// (empty: none), without waiting: the token lives in the keyring.
struct RestoreTokenStore {
    std::function<void(std::function<void(const std::string&)>)> load;
    std::function<void(const std::string&)> save;
};

// Synthetic keys through the desktop portal's RemoteDesktop interface, for
// compositors with no virtual keyboard protocol (KWin): one session with the
// keyboard, asked for once at start (CreateSession, SelectDevices with the
// saved restore token, Start) and kept for every key of the run. Keys posted
// before the session has started wait for it, in order. Key codes are evdev
// codes; modifiers are pressed around the key as their own keys (left Shift,
// Ctrl, Alt, Super), so the compositor's state for them is a real one;
// every press and release waits for the portal's reply to the one before.
// Main thread only; after create, no call waits for the bus.
class PortalKeyboard final : public QObject {
    Q_OBJECT
public:
    // Nothing (and the reason) when there is no session bus, no portal with
    // RemoteDesktop, it offers no keyboard, or the "us" keymap (for the key
    // names) cannot be compiled. Reads one property of the portal and sends
    // the session's first request, waiting for their replies; the session
    // then starts asynchronously. The portal tells who calls it from
    // /proc/PID/root, which it cannot open for a process that is not
    // dumpable, and keeps what it learned for the connection: call this
    // while the process is still dumpable (before any secret is read).
    static std::unique_ptr<PortalKeyboard> create(RestoreTokenStore tokens, std::string* whyNot);
    ~PortalKeyboard() override;
    PortalKeyboard(const PortalKeyboard&) = delete;
    PortalKeyboard& operator=(const PortalKeyboard&) = delete;

    // Presses and releases the evdev key with exactly the modifiers `flags`
    // (KeyFlag bits) held, then `done` once the portal has taken the last
    // of them. Strokes keep their order. When the session cannot be had, the
    // stroke is dropped (logged) and `done` still runs.
    void postKey(std::uint16_t evdevCode, std::uint64_t flags, std::function<void()> done);
    // What the key types on the "us" keymap without modifiers, upper-cased.
    std::string keyName(std::uint16_t evdevCode) const;
    // Whether the session has started and takes keys.
    bool ready() const { return state_ == State::Ready; }
    // Runs each time the portal refuses the session.
    void setRefusalHandler(std::function<void()> handler) { refused_ = std::move(handler); }

private Q_SLOTS:
    void onSessionClosed();

private:
    enum class State { Idle, Starting, Ready };
    struct Stroke {
        std::uint16_t evdevCode;
        std::uint64_t flags;
        std::function<void()> done;
    };
    // One press or release; the last of a stroke carries its `done`.
    struct KeyEvent {
        std::uint32_t evdevCode;
        bool pressed;
        std::function<void()> done;
    };
    PortalKeyboard(QDBusConnection bus, RestoreTokenStore tokens, xkb_context* context,
                   xkb_keymap* keymap);

    void startSession(PortalRequest::Wait wait = PortalRequest::Wait::No);
    // Once the saved restore token is at hand.
    void selectDevices();
    void selectDevicesWith(const std::string& token);
    void startDevices();
    void sessionFailed(const std::string& step, uint response, const QVariantMap& results);
    void sendHeld();
    // A stroke as its presses and releases, queued.
    void send(Stroke stroke);
    void sendNextEvent();

    QDBusConnection bus_;
    RestoreTokenStore tokens_;
    std::function<void()> refused_;
    xkb_context* xkbContext_;
    xkb_keymap* keymap_;
    State state_ = State::Idle;
    QString session_;              // the session's object path, once created
    std::deque<Stroke> held_;      // until the session has started
    std::deque<KeyEvent> events_;  // the events not sent yet
    bool eventInFlight_ = false;
};

}  // namespace platform::wayland
