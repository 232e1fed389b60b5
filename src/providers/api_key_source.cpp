/*
 * Forwards both key lookups unchanged to the shared ApiKeyCache, which answers them.
 */
#include "providers/api_key_source.h"

#include "core/api_key_cache.h"

void CachedApiKeySource::withAPIKey(KeyCallback use) {
    cache_.withAPIKey(std::move(use));
}

void CachedApiKeySource::withAPIKeyOrError(KeyOrErrorCallback use) {
    cache_.withAPIKeyOrError(std::move(use));
}
