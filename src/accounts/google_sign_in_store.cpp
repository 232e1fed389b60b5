/*
 * Writes each successful sign-in's tokens as one JSON secret into a keyring item, on a pool of a
 * single thread, so the writes run in order and off the caller's thread. flush() and the
 * destructor wait for pending writes.
 */
#include "accounts/google_sign_in_store.h"

#include "core/log.h"

#include <nlohmann/json.hpp>

GoogleSignInStore::GoogleSignInStore(std::string service, std::string item)
    : keyring_(std::move(service)), item_(std::move(item)) {
    pool_.setMaxThreadCount(1);  // one at a time, in order
}

GoogleSignInStore::~GoogleSignInStore() {
    pool_.waitForDone();
}

void GoogleSignInStore::save(const GoogleSignInTokens& tokens) {
    // Absent ID token or e-mail leave their keys out, e.g. {"accessToken":"…"} alone.
    nlohmann::json stored = {{"accessToken", tokens.accessToken}};
    if (tokens.idToken) {
        stored["idToken"] = *tokens.idToken;
    }
    if (tokens.email) {
        stored["email"] = *tokens.email;
    }
    // The JSON is captured as a finished string; the task also captures this, which is why the
    // destructor waits for the pool.
    pool_.start([this, secret = stored.dump()] {
        const Keyring::Result result = keyring_.store(item_, "QuilloAI Google sign-in", secret);
        if (!result.ok) {
            logError("Вход Google: не удалось сохранить вход в связке ключей: " + result.error);
        }
    });
}

void GoogleSignInStore::flush() {
    pool_.waitForDone();
}
