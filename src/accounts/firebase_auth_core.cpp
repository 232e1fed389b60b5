/*
 * Does the work behind FirebaseAuth on a thread of its own. It restores the stored session from
 * the keyring with retries, signs in through signInWithIdp, refreshes the ID token through the
 * Secure Token service, and signs out. session_ holds the tokens and user_ the FirebaseUser handed
 * out for them. generation_ counts sessions, so a refresh answer for an older session is dropped.
 * Token callbacks gather in waiting_ behind a single refresh, and answerWaiting empties that queue
 * whenever a refresh or a session ends. Listeners and published_ are also read from other threads,
 * behind mutex_.
 */
#include "accounts/firebase_auth_core.h"

#include "core/log.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace {

using nlohmann::json;

HttpRequest jsonRequest(std::string url, const json& body) {
    HttpRequest request;
    request.url = std::move(url);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body.dump();
    return request;
}

// Errors after which the stored refresh token can never work again.
bool credentialIsDead(const FirebaseAuthError& error) {
    // Any other failure, such as a network error, keeps the session, and a later token request
    // tries again.
    return error.code == firebase_error::invalidUserToken ||
           error.code == firebase_error::userNotFound ||
           error.code == firebase_error::userDisabled ||
           error.code == firebase_error::userTokenExpired;
}

// Given to token callers whose user is no longer the current one, and to every caller waiting when
// a session ends.
FirebaseAuthError signedOutError() {
    return firebaseAuthError(firebase_error::userNotFound, "USER_SIGNED_OUT");
}

}  // namespace

FirebaseAuthCore::FirebaseAuthCore(HttpTransport& transport, Options options)
    : transport_(transport),
      options_(std::move(options)),
      keyring_(options_.keyringService, options_.keyringTimeout),
      nextRetry_(options_.firstRetry) {}

void FirebaseAuthCore::start() {
    // Because the restore is the first task, every call made after construction sees its outcome
    // first.
    thread_.post([this] { restore(); });
}

void FirebaseAuthCore::shutdown() {
    thread_.stop();
    for (auto& [id, task] : inFlight_) {
        task->cancel();
    }
    inFlight_.clear();
}

void FirebaseAuthCore::restore() {
    // Done is final. After a successful read, a sign-in or a sign-out, later retries and
    // keyringChanged calls do nothing.
    if (restore_ == Restore::Done) {
        return;
    }
    // Failed means an earlier attempt already ran and listeners may have been told nobody is
    // signed in. This decides the logging and the notify below.
    const bool retry = restore_ == Restore::Failed;
    const Keyring::Result stored = keyring_.lookup(FirebaseAuth::keyringAccount);
    if (!stored.ok) {
        // One line per reason, not one per attempt.
        if (!retry || stored.error != restoreError_) {
            // Example: the same locked-keyring message on three attempts logs once; a different
            // message logs again.
            logError("Firebase: сохранённый вход не прочитан: " + stored.error);
        }
        restore_ = Restore::Failed;
        restoreError_ = stored.error;
        // Example with the defaults: pauses of 2, 4, 8, 16 and 32 s, then 60 s for every later
        // one.
        scheduleRestore();
        return;
    }
    restore_ = Restore::Done;
    restoreError_.clear();
    // Invalidates any retry already scheduled, whose ticket no longer matches.
    ++retryTicket_;
    // A missing item counts as a successful read: nobody is signed in, and listeners already know
    // that.
    if (!stored.value) {
        return;
    }
    std::optional<FirebaseSession> session = sessionFromStored(*stored.value);
    if (!session) {
        logWarning("Firebase: сохранённый вход не читается, он удалён");
        // The unreadable item is removed so that later starts do not stumble on it again.
        keyring_.remove(FirebaseAuth::keyringAccount);
        return;
    }
    // The ID token is fetched when it is first asked for.
    session_ = std::move(session);
    // The new generation makes any refresh answer for an earlier session be dropped.
    ++generation_;
    publish(std::make_shared<FirebaseUser>(weak_from_this(), session_->uid, session_->email,
                                           session_->displayName));
    log("Firebase: вход восстановлен из связки ключей");
    // The listeners were told "nobody" while the keyring could not be read.
    if (retry) {
        // The first attempt needs no notify, because each listener's first tell is queued behind
        // this restore.
        notifyAll();
    }
}

void FirebaseAuthCore::scheduleRestore() {
    // Each schedule takes a fresh ticket. restore, adopt and signOut also bump it, so only the
    // latest pending retry can run.
    const std::uint64_t ticket = ++retryTicket_;
    thread_.postAfter(nextRetry_, [this, ticket] {
        if (ticket == retryTicket_) {
            restore();
        }
    });
    // Doubling happens after scheduling, so the first pause is firstRetry itself; once the pause
    // reaches longestRetry it stays there.
    nextRetry_ = std::min(nextRetry_ * 2, options_.longestRetry);
}

void FirebaseAuthCore::keyringChanged() {
    thread_.post([this] {
        if (restore_ == Restore::Failed) {
            // If this read fails again, scheduleRestore cancels the pending retry through its
            // ticket and doubles the pause once more.
            restore();
        }
    });
}

void FirebaseAuthCore::withCurrentUser(AuthClient::UserCallback use) {
    thread_.post([this, use = std::move(use)] {
        // A read that failed is tried again now: the keyring may answer by now.
        if (restore_ != Restore::Done) {
            restore();
        }
        // An empty string means the read succeeded. Otherwise user_ is null and the keyring's
        // message explains why.
        use(user_, restore_ == Restore::Done ? std::string() : restoreError_);
    });
}

void FirebaseAuthCore::send(HttpRequest request, Completion onThread) {
    // No real answer comes near it; a larger one is cut off, not collected.
    request.maxBodyBytes = kMaxAccountReplyBytes;
    // Ids start at 1. Each request is kept under its id so that shutdown can cancel it.
    const std::uint64_t id = ++nextTask_;
    std::weak_ptr<FirebaseAuthCore> weak = weak_from_this();
    inFlight_[id] = transport_.send(
        std::move(request), [weak, id, onThread = std::move(onThread)](const HttpResponse& r) {
            if (auto core = weak.lock()) {
                // The answer is handed to the client's thread before onThread runs. A core already
                // gone drops it.
                core->thread_.post([core = core.get(), id, onThread, r] {
                    core->inFlight_.erase(id);
                    onThread(r);
                });
            }
        });
}

std::string FirebaseAuthCore::url(const std::string& base, const std::string& method) const {
    // Example: base B, method token and key k give B/token?key=k, with the key form-encoded.
    return base + "/" + method + "?key=" + formEncode(options_.apiKey);
}

void FirebaseAuthCore::signIn(IdpCredential credential, FirebaseAuth::SignInCallback done) {
    thread_.post([this, credential = std::move(credential), done = std::move(done)] {
        // Without a key no request is made, and the caller hears invalidAPIKey on the client's
        // thread.
        if (options_.apiKey.empty()) {
            done(nullptr, firebaseAuthError(firebase_error::invalidAPIKey));
            return;
        }
        const json body = {{"postBody", postBodyOf(credential)},
                           {"requestUri", "http://localhost"},
                           {"returnSecureToken", true},
                           {"returnIdpCredential", true}};
        log("Firebase: вход через " + providerIdOf(credential));
        send(
            jsonRequest(url(options_.endpoints.identityToolkit, "accounts:signInWithIdp"), body),
            [this, credential, done](const HttpResponse& r) { finishSignIn(credential, r, done); });
    });
}

void FirebaseAuthCore::finishSignIn(const IdpCredential& credential, const HttpResponse& response,
                                    const FirebaseAuth::SignInCallback& done) {
    auto fail = [&done](const FirebaseAuthError& error) { done(nullptr, error); };
    // Transport failures and any non-200 status are mapped by firebaseAuthErrorFrom, and the
    // session is left as it was.
    if (response.error || response.status != 200) {
        fail(firebaseAuthErrorFrom(response));
        return;
    }
    // With returnIdpCredential, a refused link comes back as a 200 with a message.
    const json answer = json::parse(response.body.value_or(""), nullptr, false);
    if (answer.is_object() && answer.contains("errorMessage") &&
        answer["errorMessage"].is_string()) {
        const auto name = firebaseErrorName(answer["errorMessage"].get<std::string>());
        // Only FEDERATED_USER_ID_ALREADY_LINKED maps to credentialAlreadyInUse. Every other
        // message becomes invalidCredential, keeping its name.
        fail(name == "FEDERATED_USER_ID_ALREADY_LINKED"
                 ? firebaseAuthError(firebase_error::credentialAlreadyInUse, name)
                 : firebaseAuthError(firebase_error::invalidCredential, name));
        return;
    }
    std::optional<FirebaseSession> session =
        sessionFromSignIn(response.body.value_or(""), options_.clock());
    if (!session) {
        fail(firebaseAuthError(firebase_error::internalError, "MALFORMED_ANSWER"));
        return;
    }
    // Checked before adopting, so a token issued for another project never reaches the keyring or
    // the listeners.
    if (auto error = checkAudience(*session)) {
        fail(*error);
        return;
    }
    const std::optional<std::string> name = displayNameOf(credential);
    // A name is set only when the credential carries one and Firebase has none yet, so a returning
    // user keeps the name it already has.
    if (name && !session->displayName) {
        nameNewUser(std::move(*session), *name, done);
        return;
    }
    adopt(std::move(*session), done);
}

// Apple gives the name to the application, not to Firebase: the user gets it
// as its display name. A failure here leaves the user signed in, unnamed.
void FirebaseAuthCore::nameNewUser(FirebaseSession session, const std::string& name,
                                   FirebaseAuth::SignInCallback done) {
    // The session's fresh ID token authorizes the update, and returnSecureToken asks for new
    // tokens in the answer.
    const json body = {
        {"idToken", session.idToken}, {"displayName", name}, {"returnSecureToken", true}};
    send(jsonRequest(url(options_.endpoints.identityToolkit, "accounts:update"), body),
         [this, session, name, done](const HttpResponse& r) mutable {
             if (r.error || r.status != 200) {
                 logError("Firebase: имя пользователя не сохранено: " +
                          describeFirebaseError(firebaseAuthErrorFrom(r)));
             } else {
                 // The answer may carry new tokens; the names are what was set.
                 if (auto named = sessionFromSignIn(r.body.value_or(""), options_.clock())) {
                     session.idToken = named->idToken;
                     session.refreshToken = named->refreshToken;
                     session.expiry = named->expiry;
                 }
                 // Set whenever the update returned 200, even if its body held no usable tokens.
                 session.displayName = name;
             }
             // Adopted on both paths, so the sign-in succeeds even when naming failed.
             adopt(std::move(session), done);
         });
}

std::optional<FirebaseAuthError> FirebaseAuthCore::checkAudience(
    const FirebaseSession& session) const {
    // An empty project id turns the check off; a token without an audience claim also passes.
    if (options_.projectID.empty()) {
        return std::nullopt;
    }
    const std::optional<std::string> audience = claimsOf(session.idToken).audience;
    if (audience && *audience != options_.projectID) {
        return firebaseAuthError(firebase_error::internalError, "PROJECT_MISMATCH");
    }
    return std::nullopt;
}

void FirebaseAuthCore::adopt(FirebaseSession session, const FirebaseAuth::SignInCallback& done) {
    // A user signed in now replaces whatever the keyring held.
    restore_ = Restore::Done;
    ++retryTicket_;
    // Token callers of the previous session are answered as signed out before the session is
    // replaced. The generation bump also drops its pending refresh answer.
    answerWaiting(signedOutError());
    ++generation_;
    session_ = std::move(session);
    // Stored before listeners hear of it. A failed store is only logged, so the user stays signed
    // in for this run alone.
    storeSession();
    auto user = std::make_shared<FirebaseUser>(weak_from_this(), session_->uid, session_->email,
                                               session_->displayName);
    publish(user);
    log("Firebase: вход выполнен");
    // Listeners are told before `done` runs.
    notifyAll();
    done(user, std::nullopt);
}

void FirebaseAuthCore::signOut(FirebaseAuth::SignOutCallback done) {
    thread_.post([this, done = std::move(done)] {
        // The stored user goes first: a keyring that keeps it would sign the
        // user in again at the next start, so then nothing changes here.
        std::optional<FirebaseAuthError> error = removeStored();
        if (!error) {
            // Marking Done, together with the ticket bump, stops a pending restore from bringing
            // the removed user back.
            restore_ = Restore::Done;
            ++retryTicket_;
            forget();
            log("Firebase: выход");
        }
        // `done` is optional. On failure it receives the keyring's message wrapped as
        // keychainError.
        if (done) {
            done(error);
        }
    });
}

std::optional<FirebaseAuthError> FirebaseAuthCore::removeStored() {
    const Keyring::Result removed = keyring_.remove(FirebaseAuth::keyringAccount);
    // The refusal is returned, not only logged, so signOut can keep the user signed in.
    if (!removed.ok) {
        logError("Firebase: сохранённый вход не удалён: " + removed.error);
        return firebaseAuthError(firebase_error::keychainError, removed.error);
    }
    return std::nullopt;
}

void FirebaseAuthCore::forget() {
    // Answers waiting token callers first, then drops the session and publishes null, so
    // currentUser() and every listener see nobody.
    answerWaiting(signedOutError());
    ++generation_;
    session_.reset();
    publish(nullptr);
    notifyAll();
}

void FirebaseAuthCore::getIDToken(const FirebaseUser* user, bool forceRefresh,
                                  AuthUser::IDTokenCallback callback) {
    // A FirebaseUser from an earlier session no longer equals user_. It gets the signed-out error
    // even while another user is signed in.
    if (!session_ || user != user_.get()) {
        callback(std::nullopt, signedOutError().value());
        return;
    }
    // The session's expiry is checked against the injected clock; forceRefresh skips that check.
    if (!forceRefresh && session_->hasUsableToken(options_.clock())) {
        callback(session_->idToken, std::nullopt);
        return;
    }
    // At most one refresh runs at a time. Later callers queue behind it, and its result answers
    // them all.
    waiting_.push_back(std::move(callback));
    if (!refreshing_) {
        refresh();
    }
}

void FirebaseAuthCore::refresh() {
    refreshing_ = true;
    HttpRequest request;
    request.url = url(options_.endpoints.secureToken, "token");
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = "grant_type=refresh_token&refresh_token=" + formEncode(session_->refreshToken);
    // finishRefresh compares this value with the current generation when the answer arrives.
    const std::uint64_t generation = generation_;
    send(std::move(request),
         [this, generation](const HttpResponse& r) { finishRefresh(generation, r); });
}

void FirebaseAuthCore::finishRefresh(std::uint64_t generation, const HttpResponse& response) {
    // The user it was for has signed out or been replaced; its callers were answered then.
    if (generation != generation_) {
        return;
    }
    refreshing_ = false;
    std::optional<FirebaseAuthError> error;
    if (response.error || response.status != 200) {
        error = firebaseAuthErrorFrom(response);
    } else {
        // The keyring is written only when the answer changed the refresh token.
        const std::string previous = session_->refreshToken;
        if (!applyTokenAnswer(*session_, response.body.value_or(""), options_.clock())) {
            error = firebaseAuthError(firebase_error::internalError, "MALFORMED_ANSWER");
        } else if (session_->refreshToken != previous) {
            storeSession();
        }
    }
    if (!error) {
        log("Firebase: ID-токен обновлён");
        // Callers receive the new token now held in session_.
        answerWaiting(std::nullopt);
        return;
    }
    logError("Firebase: ID-токен не обновлён: " + describeFirebaseError(*error));
    answerWaiting(error);
    if (credentialIsDead(*error)) {
        // The token is worth nothing now, whether or not the keyring lets it go.
        removeStored();
        forget();
        logWarning("Firebase: вход больше не действует, пользователь вышел");
    }
}

void FirebaseAuthCore::answerWaiting(const std::optional<FirebaseAuthError>& error) {
    // refreshing_ is cleared here as well, so a refresh whose answer is dropped by a generation
    // change does not block the next one.
    refreshing_ = false;
    std::vector<AuthUser::IDTokenCallback> callbacks;
    // Swapped out first, so a callback that asks for a token again starts a new queue instead of
    // changing the one being walked.
    callbacks.swap(waiting_);
    for (auto& callback : callbacks) {
        if (error) {
            callback(std::nullopt, error->value());
        } else {
            // session_ is set here, because every call without an error comes from finishRefresh
            // after its generation check.
            callback(session_->idToken, std::nullopt);
        }
    }
}

void FirebaseAuthCore::storeSession() {
    const Keyring::Result stored = keyring_.store(
        FirebaseAuth::keyringAccount, "QuilloAI: вход Firebase", storedSession(*session_));
    if (!stored.ok) {
        logError("Firebase: вход не сохранён в связке ключей: " + stored.error);
    }
}

void FirebaseAuthCore::publish(std::shared_ptr<FirebaseUser> user) {
    // user_ is used only on the client's thread and needs no lock; published_ is the copy other
    // threads read.
    user_ = user;
    std::lock_guard lock(mutex_);
    published_ = std::move(user);
}

std::shared_ptr<FirebaseUser> FirebaseAuthCore::published() const {
    std::lock_guard lock(mutex_);
    return published_;
}

FirebaseAuth::ListenerHandle FirebaseAuthCore::addListener(FirebaseAuth::StateListener listener) {
    FirebaseAuth::ListenerHandle handle = 0;
    {
        std::lock_guard lock(mutex_);
        // The handle is taken under the lock because this may run on any thread. The first tell is
        // posted, so it runs in call order after the initial restore.
        handle = ++nextListener_;
        // Kept through a shared_ptr so that tell can run the listener outside the lock while
        // removeListener erases the entry.
        listeners_[handle] = std::make_shared<FirebaseAuth::StateListener>(std::move(listener));
    }
    thread_.post([this, handle] { tell(handle); });
    return handle;
}

void FirebaseAuthCore::removeListener(FirebaseAuth::ListenerHandle handle) {
    std::lock_guard lock(mutex_);
    listeners_.erase(handle);
}

void FirebaseAuthCore::notifyAll() {
    // Handles are copied first and each is looked up again in tell, so the lock is never held
    // while a listener runs.
    std::vector<FirebaseAuth::ListenerHandle> handles;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [handle, listener] : listeners_) {
            handles.push_back(handle);
        }
    }
    for (const auto handle : handles) {
        tell(handle);
    }
}

// Looked up at the moment of the call, so a listener removed meanwhile is skipped.
void FirebaseAuthCore::tell(FirebaseAuth::ListenerHandle handle) {
    std::shared_ptr<FirebaseAuth::StateListener> listener;
    {
        std::lock_guard lock(mutex_);
        const auto it = listeners_.find(handle);
        if (it == listeners_.end()) {
            return;
        }
        listener = it->second;
    }
    (*listener)(user_);
}
