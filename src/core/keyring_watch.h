#pragma once

#include <functional>
#include <memory>

// Tells when what the Secret Service answers may have changed: any item was
// created, changed or deleted (a key stored with `secret-tool` while the
// program runs), a collection was locked or unlocked (its `Locked`
// property), or the service appeared on the bus (a keyring started after
// the program). From the bus's and the service's own D-Bus signals: nothing
// is polled. `changed` runs on the main thread, whose Qt event loop also
// runs GLib's default main context. Without a session bus it stays silent.
class KeyringWatch {
public:
    explicit KeyringWatch(std::function<void()> changed);
    ~KeyringWatch();
    KeyringWatch(const KeyringWatch&) = delete;
    KeyringWatch& operator=(const KeyringWatch&) = delete;

    // Whether the signals are being watched (the bus was reached).
    bool watching() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};
