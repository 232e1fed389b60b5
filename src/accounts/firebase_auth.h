#pragma once

#include "accounts/firebase_credential.h"
#include "accounts/firebase_error.h"
#include "accounts/firebase_session.h"
#include "providers/auth_client.h"
#include "providers/http_transport.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class DeploymentConfig;
class FirebaseAuthCore;

// A signed-in Firebase user: its id, its e-mail and name when the identity
// provider gave them, and its ID token. A user object stays what it was
// when it was handed out; after a sign-out or another sign-in, its token
// requests fail.
class FirebaseUser : public AuthUser, public std::enable_shared_from_this<FirebaseUser> {
public:
    FirebaseUser(std::weak_ptr<FirebaseAuthCore> core, std::string uid,
                 std::optional<std::string> email, std::optional<std::string> displayName);

    const std::string& uid() const { return uid_; }
    const std::optional<std::string>& email() const { return email_; }
    const std::optional<std::string>& displayName() const { return displayName_; }

    // The cached ID token while it has more than five minutes left (unless
    // `forceRefresh`), otherwise a new one from the Secure Token service. The
    // callback runs on the client's thread; never after the client is gone.
    void getIDToken(bool forceRefresh, IDTokenCallback callback) override;

private:
    std::weak_ptr<FirebaseAuthCore> core_;
    std::string uid_;
    std::optional<std::string> email_;
    std::optional<std::string> displayName_;
};

// The Firebase Authentication client over its REST API: sign-in with a
// Google or Apple credential, the current user and its ID token, sign-out,
// and listeners of the signed-in state. The refresh token is kept in the
// Secret Service only, so the user stays signed in across restarts.
//
// Threads: every call returns at once, from any thread. The work, the
// keyring calls and every callback run on a thread of the client's own, in
// the order the calls were made. The stored user is read there first, so a
// listener's first call already knows it; currentUser() is null until then,
// and withCurrentUser() waits for it. A read that finds the keyring locked
// or not answering is tried again: after 2 s, then at doubling intervals up
// to a minute, at once when keyringChanged() says the keyring may answer
// now, and at once for withCurrentUser(). A user it then finds is told to
// the listeners.
// The transport must outlive the client; the client is never destroyed from
// one of its own callbacks.
class FirebaseAuth : public AuthClient {
public:
    struct Options {
        std::string apiKey;
        std::string projectID;  // when set, an ID token for another project is refused
        FirebaseEndpoints endpoints;
        std::string keyringService = QUILLOAI_APP_ID;
        // How long one keyring call may take.
        std::chrono::milliseconds keyringTimeout = std::chrono::seconds(5);
        // The first pause before the stored user is read again after a
        // failed read, and the longest; each pause doubles the one before.
        std::chrono::milliseconds firstRetry = std::chrono::seconds(2);
        std::chrono::milliseconds longestRetry = std::chrono::seconds(60);
        WallClock clock = [] { return std::chrono::system_clock::now(); };

        // The key and project of the deployment data; the endpoints of
        // FIREBASE_AUTH_EMULATOR_HOST in `env` (the process environment),
        // whose signed-in user lives in a keyring item of its own
        // (kEmulatorKeyringService), never in the real one.
        static Options fromDeployment(const DeploymentConfig& config);
        static Options fromDeployment(const DeploymentConfig& config,
                                      const std::function<std::string(const char*)>& env);
    };

    using SignInCallback = std::function<void(std::shared_ptr<FirebaseUser> user,
                                              std::optional<FirebaseAuthError> error)>;
    using SignOutCallback = std::function<void(std::optional<FirebaseAuthError> error)>;
    using StateListener = std::function<void(std::shared_ptr<FirebaseUser> user)>;
    using ListenerHandle = std::uint64_t;

    // The keyring item that holds the signed-in user.
    static constexpr const char* keyringAccount = "firebase.refreshToken";
    // The "service" of that item while the emulator answers.
    static constexpr const char* kEmulatorKeyringService = QUILLOAI_APP_ID ".emulator";

    FirebaseAuth(HttpTransport& transport, Options options);
    // Stops the client's thread and cancels its requests; no callback runs after.
    ~FirebaseAuth() override;
    FirebaseAuth(const FirebaseAuth&) = delete;
    FirebaseAuth& operator=(const FirebaseAuth&) = delete;

    // Exchanges the credential for a Firebase user, who becomes the current one.
    void signIn(IdpCredential credential, SignInCallback done);
    // Removes the stored user from the keyring, then forgets it here and
    // tells the listeners. When the keyring refuses, nothing changes: the
    // user stays signed in and stored, and the error says so.
    void signOut(SignOutCallback done = {});
    // The keyring may answer differently now (the Secret Service appeared,
    // a collection was unlocked, an item changed): a stored user not read
    // yet is read again.
    void keyringChanged();

    // `listener` is told the current user (null: nobody) at once, then at
    // every change. After removal it is not called again, unless it is running.
    ListenerHandle addStateListener(StateListener listener);
    void removeStateListener(ListenerHandle handle);

    std::shared_ptr<AuthUser> currentUser() override;
    void withCurrentUser(UserCallback use) override;
    std::shared_ptr<FirebaseUser> currentFirebaseUser() const;

private:
    std::shared_ptr<FirebaseAuthCore> core_;
};
