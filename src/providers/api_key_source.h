#pragma once

#include <functional>
#include <string>

class ApiKeyCache;

// Where the OpenAI client gets the user's API key. A lookup never blocks the
// calling (main) thread: the key is handed to the callback at once, or later
// on another thread while the key is being read.
class ApiKeySource {
public:
    using KeyCallback = std::function<void(const std::string& key)>;
    // `keyringError` says why the keyring could not be read (locked, no
    // Secret Service); empty when it was read, or when a key is at hand.
    using KeyOrErrorCallback =
        std::function<void(const std::string& key, const std::string& keyringError)>;

    virtual ~ApiKeySource() = default;
    // Calls `use` once with the key, the empty text when there is none;
    // never, when the source is destroyed while the key is still being read.
    virtual void withAPIKey(KeyCallback use) = 0;
    // As withAPIKey, and with the reason when the key is missing because the
    // keyring could not be read.
    virtual void withAPIKeyOrError(KeyOrErrorCallback use) {
        withAPIKey([use = std::move(use)](const std::string& key) { use(key, std::string()); });
    }
};

// The key that `cache` keeps in memory (core/api_key_cache.h): a key still
// being read (or read again after the keyring failed) is waited for, within
// the cache's bound. The cache must outlive this source.
class CachedApiKeySource final : public ApiKeySource {
public:
    explicit CachedApiKeySource(ApiKeyCache& cache) : cache_(cache) {}
    void withAPIKey(KeyCallback use) override;
    void withAPIKeyOrError(KeyOrErrorCallback use) override;

private:
    ApiKeyCache& cache_;
};
