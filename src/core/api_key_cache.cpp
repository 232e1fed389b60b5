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
    if (readRequested_ || pendingStore_ || busy_) {
        waiting_.push_back(std::move(use));
        return;
    }
    const std::string key = key_;
    lock.unlock();
    use(key);
}

void ApiKeyCache::withKnownAPIKey(KnownKeyCallback use) {
    withAPIKey([this, use = std::move(use)](const std::string& key) {
        std::unique_lock lock(mutex_);
        const bool known = known_;
        const std::string error = known ? std::string() : lastError_;
        lock.unlock();
        use(known, known ? key : std::string(), error);
    });
}

void ApiKeyCache::storeAPIKey(std::string key, StoreCallback done) {
    {
        std::lock_guard lock(mutex_);
        pendingStore_ = PendingStore{std::move(key), std::move(done)};
    }
    wake_.notify_all();
}

bool ApiKeyCache::writeAPIKey(const std::string& key) {
    std::lock_guard storeLock(storeMutex_);
    const bool stored = store_.writeAPIKey(key);
    std::lock_guard lock(mutex_);
    lastError_ = store_.lastError();
    if (stored) {
        key_ = key;
        known_ = true;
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
        wake_.wait(lock, [this] { return stopping_ || readRequested_ || pendingStore_; });
        if (stopping_) {
            return;
        }
        busy_ = true;
        if (pendingStore_) {
            // A store first: a read asked for before it then sees the new key.
            PendingStore store = std::move(*pendingStore_);
            pendingStore_.reset();
            lock.unlock();
            const bool stored = writeAPIKey(store.key);
            if (store.done) {
                store.done(stored ? std::string() : lastError());
            }
        } else {
            readRequested_ = false;
            lock.unlock();
            readKeyring();
        }
        lock.lock();
        busy_ = false;
        // A refresh or a store asked for meanwhile may change the key: waiters wait for it too.
        if (readRequested_ || pendingStore_) {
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
        known_ = true;
    }
}
