/*
 * Reads and writes the API key through the keyring, and on first read moves a copy left in the
 * settings store into it. Both methods put the keyring's error in lastError_ on failure and clear
 * it on success. readAPIKey calls writeAPIKey for the move, so when the move fails, lastError_
 * holds the write's error.
 */
#include "core/api_key_store.h"

#include "core/log.h"
#include "core/secret_text.h"
#include "core/settings_keys.h"

namespace {
constexpr const char* kLabel = "QuilloAI: OpenAI API key";
}

ApiKeyStore::ApiKeyStore(SettingsStore& defaults, const Keyring& keyring)
    : defaults_(defaults), keyring_(keyring) {}

std::string ApiKeyStore::readAPIKey() {
    const Keyring::Result found = keyring_.lookup(settings::apiKey);
    if (!found.ok) {
        lastError_ = found.error;
        logError("Связка ключей недоступна, ключ API не прочитан: " + found.error);
        return {};
    }
    lastError_.clear();
    // A key found in the keyring wins. The settings copy is looked at only when the lookup
    // succeeded but found no item.
    if (found.value) {
        return *found.value;
    }
    const std::optional<std::string> legacy = defaults_.stringValue(settings::apiKey);
    if (!legacy) {
        return {};
    }
    // Keep the old copy until the keyring holds the key, so it is never lost.
    if (!writeAPIKey(*legacy)) {
        return {};
    }
    defaults_.remove(settings::apiKey);
    log("Ключ API перенесён из файла настроек в связку ключей");
    return *legacy;
}

bool ApiKeyStore::writeAPIKey(const std::string& typed) {
    // Spaces and line breaks around a pasted key are no part of it.
    const std::string key = trimmedSecret(typed);
    if (!isPrintableAscii(key)) {
        lastError_ = kInvalidKeyText;
        logError("Ключ API не сохранён: он содержит недопустимые символы");
        return false;
    }
    // A key that trims to nothing removes the keyring item instead of storing an empty secret.
    const Keyring::Result result = key.empty() ? keyring_.remove(settings::apiKey)
                                               : keyring_.store(settings::apiKey, kLabel, key);
    if (!result.ok) {
        lastError_ = result.error;
        logError(std::string(key.empty() ? "Связка ключей недоступна, ключ API не удалён: "
                                         : "Связка ключей недоступна, ключ API не сохранён: ") +
                 result.error);
        return false;
    }
    lastError_.clear();
    return true;
}
