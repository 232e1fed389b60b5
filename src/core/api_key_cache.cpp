#include "core/api_key_cache.h"

#include <algorithm>
#include <utility>

namespace {
// What a key that waited its bound is told when the reads have not ended.
constexpr const char* kNoAnswerYet = "the Secret Service did not answer in time";
}  // namespace

ApiKeyCache::ApiKeyCache(ApiKeyStore& store) : ApiKeyCache(store, Timing{}) {}

ApiKeyCache::ApiKeyCache(ApiKeyStore& store, Timing timing)
    : store_(store), timing_(timing), nextRetry_(timing.firstRetry) {
    thread_ = std::thread([this] { run(); });
    deadlines_ = std::thread([this] { runDeadlines(); });
}

ApiKeyCache::~ApiKeyCache() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    waiterAdded_.notify_all();
    thread_.join();
    deadlines_.join();
}

void ApiKeyCache::refresh() {
    {
        std::lock_guard lock(mutex_);
        readRequested_ = true;
    }
    wake_.notify_all();
}

void ApiKeyCache::withAPIKey(KeyCallback use) {
    withAPIKeyOrError(
        [use = std::move(use)](const std::string& key, const std::string&) { use(key); });
}

void ApiKeyCache::withAPIKeyOrError(KeyOrErrorCallback use) {
    std::unique_lock lock(mutex_);
    if (readFailed_ && !settling()) {
        // The keyring may answer by now (unlocked, started): it is asked again.
        readRequested_ = true;
        wake_.notify_all();
    }
    if (settling()) {
        waiting_.push_back(
            Waiter{std::move(use), std::chrono::steady_clock::now() + timing_.waitBound});
        waiterAdded_.notify_all();
        return;
    }
    const std::string key = key_;
    const std::string error = key.empty() ? lastError_ : std::string();
    lock.unlock();
    use(key, error);
}

void ApiKeyCache::withKnownAPIKey(KnownKeyCallback use) {
    withAPIKeyOrError(
        [this, use = std::move(use)](const std::string& key, const std::string& error) {
            std::unique_lock lock(mutex_);
            const bool known = known_;
            lock.unlock();
            use(known, known ? key : std::string(),
                known ? std::string() : (error.empty() ? kNoAnswerYet : error));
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
        // The key the user gave is the one to use: no read of an older one is owed.
        readFailed_ = false;
        retryAt_.reset();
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
        const auto due = [this] {
            return stopping_ || readRequested_ || pendingStore_ ||
                   (retryAt_ && std::chrono::steady_clock::now() >= *retryAt_);
        };
        if (retryAt_) {
            const std::chrono::steady_clock::time_point retryAt = *retryAt_;
            wake_.wait_until(lock, retryAt, due);
        } else {
            wake_.wait(lock, due);
        }
        if (stopping_) {
            return;
        }
        if (!due()) {
            continue;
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
            retryAt_.reset();
            lock.unlock();
            readKeyring();
        }
        lock.lock();
        busy_ = false;
        // A refresh or a store asked for meanwhile may change the key: waiters wait for it too.
        if (readRequested_ || pendingStore_) {
            continue;
        }
        std::vector<Waiter> ready = std::move(waiting_);
        waiting_.clear();
        const std::string key = key_;
        const std::string error = key.empty() ? lastError_ : std::string();
        lock.unlock();
        for (Waiter& waiter : ready) {
            waiter.use(key, error);
        }
        lock.lock();
    }
}

void ApiKeyCache::runDeadlines() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) {
            return;
        }
        if (waiting_.empty()) {
            waiterAdded_.wait(lock);
            continue;
        }
        const auto earliest = std::min_element(
            waiting_.begin(), waiting_.end(),
            [](const Waiter& a, const Waiter& b) { return a.deadline < b.deadline; });
        // A copy: the waiter may be answered and gone while this thread waits.
        const std::chrono::steady_clock::time_point deadline = earliest->deadline;
        if (std::chrono::steady_clock::now() < deadline) {
            waiterAdded_.wait_until(lock, deadline);
            continue;
        }
        Waiter late = std::move(*earliest);
        waiting_.erase(earliest);
        // The key known so far; without one, why the keyring has not given it.
        const std::string key = key_;
        const std::string error =
            !key.empty() ? std::string() : (lastError_.empty() ? kNoAnswerYet : lastError_);
        lock.unlock();
        late.use(key, error);
        lock.lock();
    }
}

void ApiKeyCache::readKeyring() {
    std::lock_guard storeLock(storeMutex_);
    std::string key = store_.readAPIKey();
    std::lock_guard lock(mutex_);
    lastError_ = store_.lastError();
    readFailed_ = !lastError_.empty();
    if (!readFailed_) {
        key_ = std::move(key);
        known_ = true;
        nextRetry_ = timing_.firstRetry;
        return;
    }
    // Asked again later, at longer and longer pauses, unless something says sooner.
    retryAt_ = std::chrono::steady_clock::now() + nextRetry_;
    nextRetry_ = std::min(nextRetry_ * 2, timing_.longestRetry);
}
