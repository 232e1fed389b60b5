#pragma once

#include "accounts/google_sign_in_result.h"
#include "core/keyring.h"

#include <QThreadPool>

#include <string>

// The Google client's stored sign-in: the tokens and e-mail of its last
// sign-in, kept in one Secret Service item and nowhere else. Keyring calls
// run in the order they were made, on a thread of the store's own, so the
// caller's thread never waits on the keyring; the destructor lets the
// pending ones finish.
class GoogleSignInStore {
public:
    GoogleSignInStore(std::string service, std::string item);
    ~GoogleSignInStore();
    GoogleSignInStore(const GoogleSignInStore&) = delete;
    GoogleSignInStore& operator=(const GoogleSignInStore&) = delete;

    const std::string& item() const { return item_; }

    void save(const GoogleSignInTokens& tokens);
    // Blocks until every call made so far has reached the keyring (tests).
    void flush();

private:
    Keyring keyring_;
    std::string item_;
    QThreadPool pool_;
};
