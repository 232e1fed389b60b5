/*
 * Serialises keyring work for one account on a dedicated worker thread. Each public method wraps
 * its keyring call in a task, post queues it under the mutex, and run takes tasks in FIFO order
 * and runs them with the lock released. Tasks capture this, so the destructor sets stopping_,
 * drops queued tasks and joins the thread before the members go away.
 */
#include "core/keyring_secret.h"

#include "core/log.h"

#include <utility>

KeyringSecret::KeyringSecret(const Keyring& keyring, std::string account, std::string label,
                             std::string what)
    : keyring_(keyring),
      account_(std::move(account)),
      label_(std::move(label)),
      what_(std::move(what)) {
    // Started in the constructor body, after every member is initialised, because run uses the
    // mutex, the condition variable and the queue at once.
    thread_ = std::thread([this] { run(); });
}

KeyringSecret::~KeyringSecret() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        tasks_.clear();
    }
    wake_.notify_all();
    thread_.join();
}

void KeyringSecret::moveFromSettings(SettingsStore& settings, std::string settingsKey) {
    post([this, &settings, settingsKey = std::move(settingsKey)] {
        const std::optional<std::string> left = settings.stringValue(settingsKey);
        if (!left) {
            return;
        }
        // An empty setting is not stored in the keyring; it is only removed from the settings.
        if (!left->empty()) {
            const Keyring::Result stored = keyring_.store(account_, label_, *left);
            if (!stored.ok) {
                logError("Связка ключей недоступна, не удалось перенести " + what_ +
                         " из файла настроек: " + stored.error);
                return;
            }
        }
        settings.remove(settingsKey);
        log("Перенесён из файла настроек в связку ключей: " + what_);
    });
}

void KeyringSecret::read(ReadCallback done) {
    post([this, done = std::move(done)] {
        const Keyring::Result found = keyring_.lookup(account_);
        if (!found.ok) {
            logError("Связка ключей недоступна, не удалось прочитать " + what_ + ": " +
                     found.error);
        }
        // A failed lookup and a missing item both give done the empty text, so the caller cannot
        // tell them apart; only the log records the failure.
        done(found.ok ? found.value.value_or(std::string()) : std::string());
    });
}

void KeyringSecret::write(std::string value) {
    post([this, value = std::move(value)] {
        const Keyring::Result result =
            value.empty() ? keyring_.remove(account_) : keyring_.store(account_, label_, value);
        if (!result.ok) {
            logError("Связка ключей недоступна, не удалось сохранить " + what_ + ": " +
                     result.error);
        }
    });
}

void KeyringSecret::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
}

void KeyringSecret::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (stopping_) {
            return;
        }
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}
