/*
 * Forms the public face of the Firebase client. FirebaseAuth owns a FirebaseAuthCore through a
 * shared_ptr and forwards each call to it, while each FirebaseUser holds only a weak_ptr to that
 * core. The constructor starts the core, which posts the first keyring read, and the destructor
 * shuts it down. Options come from the deployment data plus an environment lookup that callers may
 * replace.
 */
#include "accounts/firebase_auth.h"

#include "accounts/firebase_auth_core.h"
#include "core/deployment_config.h"

#include <cstdlib>

namespace {

// An unset variable reads as empty, the same as one set to nothing, so callers cannot tell the two
// apart.
std::string processEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

FirebaseUser::FirebaseUser(std::weak_ptr<FirebaseAuthCore> core, std::string uid,
                           std::optional<std::string> email, std::optional<std::string> displayName)
    : core_(std::move(core)),
      uid_(std::move(uid)),
      email_(std::move(email)),
      displayName_(std::move(displayName)) {}

void FirebaseUser::getIDToken(bool forceRefresh, IDTokenCallback callback) {
    const std::shared_ptr<FirebaseAuthCore> core = core_.lock();
    // Once the client is destroyed the weak pointer no longer locks, and the callback is never
    // called.
    if (!core) {
        return;
    }
    // The core outlives its thread's tasks; the user may not, so it is held.
    std::shared_ptr<FirebaseUser> self = shared_from_this();
    core->thread().post([core = core.get(), self, forceRefresh, callback = std::move(callback)] {
        // The core compares the user against its current one, so a user from an earlier session
        // gets a signed-out error.
        core->getIDToken(self.get(), forceRefresh, callback);
    });
}

FirebaseAuth::Options FirebaseAuth::Options::fromDeployment(const DeploymentConfig& config) {
    return fromDeployment(config, processEnvironment);
}

FirebaseAuth::Options FirebaseAuth::Options::fromDeployment(
    const DeploymentConfig& config, const std::function<std::string(const char*)>& env) {
    Options options;
    options.apiKey = config.value(DeploymentConfig::firebaseAPIKey);
    options.projectID = config.value(DeploymentConfig::firebaseProjectID);
    options.endpoints = FirebaseEndpoints::fromEnvironment(env);
    // The emulator's users are no real sign-in: they are kept apart from it.
    if (!env("FIREBASE_AUTH_EMULATOR_HOST").empty()) {
        options.keyringService = kEmulatorKeyringService;
    }
    return options;
}

FirebaseAuth::FirebaseAuth(HttpTransport& transport, Options options)
    : core_(std::make_shared<FirebaseAuthCore>(transport, std::move(options))) {
    // The restore becomes the thread's first task, so listeners added after construction are told
    // after it.
    core_->start();
}

FirebaseAuth::~FirebaseAuth() {
    core_->shutdown();
}

void FirebaseAuth::signIn(IdpCredential credential, SignInCallback done) {
    core_->signIn(std::move(credential), std::move(done));
}

void FirebaseAuth::signOut(SignOutCallback done) {
    core_->signOut(std::move(done));
}

FirebaseAuth::ListenerHandle FirebaseAuth::addStateListener(StateListener listener) {
    return core_->addListener(std::move(listener));
}

void FirebaseAuth::removeStateListener(ListenerHandle handle) {
    core_->removeListener(handle);
}

void FirebaseAuth::keyringChanged() {
    core_->keyringChanged();
}

void FirebaseAuth::withCurrentUser(UserCallback use) {
    core_->withCurrentUser(std::move(use));
}

std::shared_ptr<AuthUser> FirebaseAuth::currentUser() {
    // Reads the published pointer under the core's mutex, so it may be called from any thread.
    return core_->published();
}

std::shared_ptr<FirebaseUser> FirebaseAuth::currentFirebaseUser() const {
    return core_->published();
}
