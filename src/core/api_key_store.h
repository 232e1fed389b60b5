#pragma once

#include "core/keyring.h"
#include "core/settings_store.h"

#include <string>

// The OpenAI API key, kept only in the keyring (service = the application's
// identifier, account = "settings.apiKey"). Never in the settings file, never
// in the log. Every call waits for the keyring, and one store is used from one
// thread at a time: ApiKeyCache (core/api_key_cache.h) keeps the key in memory
// and reads it off the main thread.
class ApiKeyStore {
public:
    ApiKeyStore(SettingsStore& defaults, const Keyring& keyring);

    // The stored key, or the empty text when there is none or the keyring
    // cannot be read. A key left in the settings file by an earlier version
    // is moved into the keyring (and then removed from the file).
    std::string readAPIKey();
    // Stores `key` without the spaces and line breaks around it, replacing
    // any earlier one; the empty text removes it. False when the keyring
    // refused, or when the key holds anything but printable ASCII (a line
    // break, a control character, a letter beyond ASCII), which could never
    // go into a request: lastError() is then kInvalidKeyText.
    bool writeAPIKey(const std::string& key);

    static constexpr const char* kInvalidKeyText =
        "Ключ не сохранён: он содержит недопустимые символы (перевод строки, управляющие символы "
        "или буквы не из латиницы)";

    // Why the last call could not reach the keyring; empty after a success.
    const std::string& lastError() const { return lastError_; }

private:
    SettingsStore& defaults_;
    const Keyring& keyring_;
    std::string lastError_;
};
