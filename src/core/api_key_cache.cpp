#include "core/api_key_cache.h"

#include <utility>

ApiKeyCache::ApiKeyCache(ApiKeyStore& store) : store_(store) {
    thread_ = std::thread([this] { run(); });
}

ApiKeyCache::~ApiKeyCache() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ApiKeyCache::refresh() {
    {
        std::lock_guard lock(mutex_);
        readRequested_ = true;
    }
    wake_.notify_all();
}

void ApiKeyCache::withAPIKey(KeyCallback use) {
    std::unique_lock lock(mutex_);
    if (readRequested_ || reading_) {
        waiting_.push_back(std::move(use));
        return;
    }
    const std::string key = key_;
    lock.unlock();
    use(key);
}

bool ApiKeyCache::writeAPIKey(const std::string& key) {
    std::lock_guard storeLock(storeMutex_);
    const bool stored = store_.writeAPIKey(key);
    std::lock_guard lock(mutex_);
    lastError_ = store_.lastError();
    if (stored) {
        key_ = key;
    }
    return stored;
}

std::string ApiKeyCache::lastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

void ApiKeyCache::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || readRequested_; });
        if (stopping_) {
            return;
        }
        readRequested_ = false;
        reading_ = true;
        lock.unlock();
        readKeyring();
        lock.lock();
        reading_ = false;
        // A refresh asked for during this read may see a newer key: waiters wait for it too.
        if (readRequested_) {
            continue;
        }
        std::vector<KeyCallback> ready = std::move(waiting_);
        waiting_.clear();
        const std::string key = key_;
        lock.unlock();
        for (KeyCallback& use : ready) {
            use(key);
        }
        lock.lock();
    }
}

void ApiKeyCache::readKeyring() {
    std::lock_guard storeLock(storeMutex_);
    std::string key = store_.readAPIKey();
    std::lock_guard lock(mutex_);
    lastError_ = store_.lastError();
    if (lastError_.empty()) {
        key_ = std::move(key);
    }
}
