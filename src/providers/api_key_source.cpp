#include "providers/api_key_source.h"

#include "core/api_key_cache.h"

void CachedApiKeySource::withAPIKey(KeyCallback use) {
    cache_.withAPIKey(std::move(use));
}

void CachedApiKeySource::withAPIKeyOrError(KeyOrErrorCallback use) {
    cache_.withAPIKey([this, use = std::move(use)](const std::string& key) {
        use(key, key.empty() ? cache_.lastError() : std::string());
    });
}
