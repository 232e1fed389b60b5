#pragma once

#include "accounts/firebase_auth.h"
#include "accounts/firebase_thread.h"
#include "core/keyring.h"

#include <map>
#include <mutex>
#include <vector>

// The state of the authentication client, shared with the user objects it
// hands out. Everything but the published user and the listeners is touched
// on the client's thread only.
class FirebaseAuthCore : public std::enable_shared_from_this<FirebaseAuthCore> {
public:
    using Options = FirebaseAuth::Options;

    FirebaseAuthCore(HttpTransport& transport, Options options);

    // Reads the stored user, on the client's thread.
    void start();
    // Stops the thread, then cancels the requests in flight.
    void shutdown();

    void signIn(IdpCredential credential, FirebaseAuth::SignInCallback done);
    void signOut(FirebaseAuth::SignOutCallback done);
    void keyringChanged();
    void withCurrentUser(AuthClient::UserCallback use);
    FirebaseAuth::ListenerHandle addListener(FirebaseAuth::StateListener listener);
    void removeListener(FirebaseAuth::ListenerHandle handle);
    std::shared_ptr<FirebaseUser> published() const;
    // On the client's thread: the token of `user` while it is the current one.
    void getIDToken(const FirebaseUser* user, bool forceRefresh,
                    AuthUser::IDTokenCallback callback);

    FirebaseThread& thread() { return thread_; }

private:
    using Completion = std::function<void(const HttpResponse&)>;

    // Reads the stored user, unless it has been read (or replaced by a
    // sign-in or sign-out); after a failure, schedules the next attempt.
    void restore();
    void scheduleRestore();
    void send(HttpRequest request, Completion onThread);
    std::string url(const std::string& base, const std::string& method) const;
    void finishSignIn(const IdpCredential& credential, const HttpResponse& response,
                      const FirebaseAuth::SignInCallback& done);
    void nameNewUser(FirebaseSession session, const std::string& name,
                     FirebaseAuth::SignInCallback done);
    std::optional<FirebaseAuthError> checkAudience(const FirebaseSession& session) const;
    void adopt(FirebaseSession session, const FirebaseAuth::SignInCallback& done);
    // Removes the stored user from the keyring; the error when it refused.
    std::optional<FirebaseAuthError> removeStored();
    // Forgets the user here and tells the listeners.
    void forget();
    void refresh();
    void finishRefresh(std::uint64_t generation, const HttpResponse& response);
    void answerWaiting(const std::optional<FirebaseAuthError>& error);
    void storeSession();
    void publish(std::shared_ptr<FirebaseUser> user);
    void notifyAll();
    void tell(FirebaseAuth::ListenerHandle handle);

    HttpTransport& transport_;
    Options options_;
    Keyring keyring_;

    // The client's thread only.
    enum class Restore { Pending, Done, Failed };
    Restore restore_ = Restore::Pending;
    std::string restoreError_;  // why the last read failed, while Failed
    std::chrono::milliseconds nextRetry_;
    std::uint64_t retryTicket_ = 0;  // only the latest scheduled attempt runs
    std::optional<FirebaseSession> session_;
    std::shared_ptr<FirebaseUser> user_;
    std::uint64_t generation_ = 0;  // changes at every sign-in and sign-out
    bool refreshing_ = false;
    std::vector<AuthUser::IDTokenCallback> waiting_;
    std::uint64_t nextTask_ = 0;
    std::map<std::uint64_t, std::shared_ptr<HttpTask>> inFlight_;

    mutable std::mutex mutex_;
    std::shared_ptr<FirebaseUser> published_;
    FirebaseAuth::ListenerHandle nextListener_ = 0;
    std::map<FirebaseAuth::ListenerHandle, std::shared_ptr<FirebaseAuth::StateListener>> listeners_;

    // Last, so it stops before the state its tasks use goes away.
    FirebaseThread thread_;
};
