#pragma once

#include "core/keyring.h"
#include "core/settings_store.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// One secret of the keyring (service = the keyring's, account = `account`),
// read and written on a worker thread of this object's own, in the order the
// calls were made, so that the caller never waits for the keyring. Nothing
// of it goes to the log.
class KeyringSecret {
public:
    // The stored text; empty when there is none or the keyring could not be read.
    using ReadCallback = std::function<void(const std::string& value)>;

    // `label` names the item in the keyring's own tools; `what` names the
    // secret in the log, in the accusative ("токен …").
    KeyringSecret(const Keyring& keyring, std::string account, std::string label, std::string what);
    // Lets the call in flight end (the keyring bounds it); calls not started are dropped.
    ~KeyringSecret();
    KeyringSecret(const KeyringSecret&) = delete;
    KeyringSecret& operator=(const KeyringSecret&) = delete;

    // Moves a text an earlier version left under `settingsKey` in
    // `settings` into the keyring, then removes it from the settings file;
    // while the keyring does not take it, the file keeps it. The settings
    // must outlive this object.
    void moveFromSettings(SettingsStore& settings, std::string settingsKey);
    // Calls `done` on the worker thread with the stored text.
    void read(ReadCallback done);
    // Stores `value` (the empty text removes it).
    void write(std::string value);

private:
    void post(std::function<void()> task);
    void run();

    const Keyring& keyring_;
    const std::string account_;
    const std::string label_;
    const std::string what_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};
