#pragma once

#include "core/api_key_store.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The OpenAI API key held in memory, so that a request never waits for the
// keyring on the main thread. The keyring is read on a worker thread of this
// object's own: once when it is built, and again at every refresh(). A read
// that cannot reach the keyring (locked, a Secret Service that does not
// answer) is tried again after a pause that doubles from Timing::firstRetry
// up to Timing::longestRetry, and at once when a key is asked for. A key
// asked for while a read is in flight or waiting to start is handed out
// when the reads end, or when Timing::waitBound has passed, whichever comes
// first, on a thread of the cache's own; otherwise at once.
//
// The memory follows the keyring: a read that finds no item empties it, a
// read that cannot reach the keyring (logged by the store) keeps the key
// known so far. writeAPIKey changes both.
class ApiKeyCache {
public:
    using KeyCallback = std::function<void(const std::string& key)>;
    // `error` says why the keyring could not be read when `key` is empty
    // because of it; empty otherwise.
    using KeyOrErrorCallback =
        std::function<void(const std::string& key, const std::string& error)>;
    using StoreCallback = std::function<void(const std::string& error)>;
    // The key, and whether any read or store has reached the keyring: until
    // one has, `known` is false and `error` says why (the key is then empty).
    using KnownKeyCallback =
        std::function<void(bool known, const std::string& key, const std::string& error)>;

    struct Timing {
        std::chrono::milliseconds firstRetry = std::chrono::seconds(2);
        std::chrono::milliseconds longestRetry = std::chrono::seconds(60);
        // The longest a key asked for waits for reads in flight.
        std::chrono::milliseconds waitBound = std::chrono::seconds(5);
    };

    // Starts the first read of the keyring on the worker thread.
    explicit ApiKeyCache(ApiKeyStore& store);
    ApiKeyCache(ApiKeyStore& store, Timing timing);
    // Waits for a read in flight (the keyring bounds each call); callbacks
    // still waiting for it are dropped.
    ~ApiKeyCache();
    ApiKeyCache(const ApiKeyCache&) = delete;
    ApiKeyCache& operator=(const ApiKeyCache&) = delete;

    // Reads the keyring again, on the worker thread, so that a key changed by
    // another program (`secret-tool store ...`) is seen. Never blocks. The
    // application calls it on the main thread when a transform starts, before
    // the transform's request: the request's key then waits for this read.
    void refresh();

    // Calls `use` with the key, the empty text when there is none: at once on
    // the calling thread when no read is in flight or waiting to start (and
    // the last one reached the keyring), otherwise on a thread of the cache
    // when the reads have ended or the wait bound has passed. Never blocks.
    void withAPIKey(KeyCallback use);
    // As withAPIKey, with the reason when the key is empty because the
    // keyring could not be read, or did not answer within the wait bound.
    void withAPIKeyOrError(KeyOrErrorCallback use);

    // As withAPIKey, and tells a key the keyring gave (the empty text: no
    // item) from an empty one because the keyring was never reached.
    void withKnownAPIKey(KnownKeyCallback use);

    // Stores `key` as writeAPIKey does, on the worker thread: never blocks.
    // A newer call made before the keyring was reached replaces this one,
    // whose `done` is then never called. `done(error)` runs on the worker
    // thread, with the empty text when the key was stored. Keys asked for
    // meanwhile wait for the store.
    void storeAPIKey(std::string key, StoreCallback done);

    // Stores `key` in the keyring (the empty text removes it) and, when the
    // keyring took it, in memory. Blocks the caller for the keyring call, and
    // for a read in flight, each bounded by the keyring's deadline. False when
    // the keyring refused (see lastError()).
    bool writeAPIKey(const std::string& key);

    // Why the last read or write could not reach the keyring; empty after a success.
    std::string lastError() const;

private:
    struct Waiter {
        KeyOrErrorCallback use;
        std::chrono::steady_clock::time_point deadline;
    };

    void run();
    // Answers the keys asked for that have waited their bound.
    void runDeadlines();
    // The read itself, on the worker thread, with storeMutex_ held.
    void readKeyring();
    // With mutex_ held: whether a read or a store is in flight or waiting to start.
    bool settling() const { return readRequested_ || pendingStore_ || busy_; }

    ApiKeyStore& store_;
    // Serialises every use of the store, so that memory and keyring change in the same order.
    std::mutex storeMutex_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    const Timing timing_;
    std::string key_;
    std::string lastError_;
    bool known_ = false;         // a read or store has reached the keyring
    bool readRequested_ = true;  // the first read
    bool readFailed_ = false;    // the last read did not reach the keyring
    std::optional<std::chrono::steady_clock::time_point> retryAt_;
    std::chrono::milliseconds nextRetry_;
    struct PendingStore {
        std::string key;
        StoreCallback done;
    };
    std::optional<PendingStore> pendingStore_;
    bool busy_ = false;  // the worker is reading or storing
    bool stopping_ = false;
    std::vector<Waiter> waiting_;
    std::condition_variable waiterAdded_;
    std::thread thread_;
    std::thread deadlines_;
};
