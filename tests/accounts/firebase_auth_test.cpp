// The Firebase Authentication client against the real emulator, with the
// real keyring of the test session: sign-in, the ID token and its refresh,
// restart, sign-out, errors, listeners and what reaches the log.
#include "accounts/firebase_auth.h"
#include "accounts/firebase_emulator.h"
#include "core/deployment_config.h"
#include "core/keyring.h"
#include "core/keyring_watch.h"
#include "core/settings_store.h"
#include "providers/chat_client.h"
#include "support/chat_server.h"
#include "support/keyring_lock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_keyring.h"
#include "support/test_session.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QThread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::Optional;

// Upper bound for each wait on a callback or a listener state.
constexpr auto kBound = 30s;
// The keyring item under which FirebaseAuth keeps the signed-in user.
const std::string kAccount = FirebaseAuth::keyringAccount;

// Waits for a callback that may come after the wait gave up.
template <typename T>
class Answer {
public:
    // The callback holds its own reference to the promise, so a call arriving after wait() gave
    // up, or after the Answer is gone, still finds a live promise.
    std::function<void(T)> callback() {
        return [promise = promise_](T value) { promise->set_value(std::move(value)); };
    }
    // Nothing after 30 s; a ready result is taken from the future once.
    std::optional<T> wait() {
        if (future_.wait_for(kBound) != std::future_status::ready) {
            return std::nullopt;
        }
        return future_.get();
    }

private:
    // Declared before future_, so the promise exists when the future is taken from it.
    std::shared_ptr<std::promise<T>> promise_ = std::make_shared<std::promise<T>>();
    std::future<T> future_ = promise_->get_future();
};

struct SignInOutcome {
    std::shared_ptr<FirebaseUser> user;
    std::optional<FirebaseAuthError> error;
    // The thread the callback ran on, to check it is not the caller's.
    std::thread::id thread;
};

struct TokenOutcome {
    std::optional<std::string> token;
    std::optional<ErrorValue> error;
    std::thread::id thread;
};

// Every state a listener was told, as the uid or "none", and the threads it ran on.
class StateLog {
public:
    // The listener runs on the client's thread, hence the mutex; each call appends the uid or
    // "none", records the thread and wakes any waiter.
    FirebaseAuth::StateListener listener() {
        return [this](std::shared_ptr<FirebaseUser> user) {
            std::lock_guard lock(mutex_);
            states_.push_back(user ? user->uid() : "none");
            threads_.insert(std::this_thread::get_id());
            changed_.notify_all();
        };
    }
    // True once count states are recorded, false after 30 s.
    bool waitForStates(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kBound, [&] { return states_.size() >= count; });
    }
    std::vector<std::string> states() const {
        std::lock_guard lock(mutex_);
        return states_;
    }
    std::set<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> states_;
    std::set<std::thread::id> threads_;
};

// The hosted-service path never asks for an API key.
class NoApiKey : public ApiKeySource {
public:
    void withAPIKey(KeyCallback use) override { use(""); }
};

// The hosted service on loopback, answering "Ответ" unless told to stay
// silent, and asked as a transform asks it, with the ID token of the client
// given.
class HostedService {
public:
    // When answers is false, no default response is set.
    HostedService(HttpTransport& transport, bool answers) : transport_(transport) {
        if (answers) {
            server_.setDefaultResponse(ScriptedResponse::body(200, "Ответ", "text/plain"));
        }
        endpoints_.quilloMadridURL = server_.baseURL() + "/madrid";
    }
    // The request's result; nothing when none came within 30 s.
    std::optional<ChatResult> ask(FirebaseAuth& client) {
        ChatClient chat(settings_, noKey_, transport_, &client, endpoints_);
        // Context object for the result callback; it lives only for this call.
        QObject receiver;
        std::optional<ChatResult> result;
        chat.sendToQuillo("текст", false, &receiver, nullptr,
                          [&result](const ChatResult& r) { result = r; });
        static_cast<void>(
            runEventsUntil([&] { return result.has_value(); }, std::chrono::milliseconds(30000)));
        return result;
    }
    const ChatServer& server() const { return server_; }

private:
    HttpTransport& transport_;
    // Declared before settings_, whose file lies in this directory, so it is created first.
    TempDir dir_;
    SettingsStore settings_{dir_ / "defaults.json"};
    NoApiKey noKey_;
    ChatServer server_;
    ProviderEndpoints endpoints_;
};

class FirebaseAuthTest : public FirebaseEmulatorTest {
protected:
    void TearDown() override {
        // Clients are destroyed before the log is read, so lines they write while shutting down
        // are checked too.
        clients_.clear();
        // Whatever the test did, no secret it saw reached a log line.
        const std::vector<std::string> lines = logs_.lines();
        for (const std::string& secret : secrets_) {
            for (const std::string& line : lines) {
                EXPECT_EQ(line.find(secret), std::string::npos) << "a secret in: " << line;
            }
        }
        // Removes the stored user so the next test starts signed out.
        keyring_.remove(kAccount);
    }

    FirebaseAuth::Options options() {
        FirebaseAuth::Options o = emulatorOptions();
        // The client's clock runs ahead by skew_, which lets a test reach a token's expiry without
        // waiting; the value is atomic because the client reads it on its own thread.
        o.clock = [this] { return std::chrono::system_clock::now() + skew_.load(); };
        return o;
    }

    FirebaseAuth& newClient(std::optional<FirebaseAuth::Options> o = std::nullopt) {
        // The fixture owns each client; the reference stays valid until clients_ is cleared.
        clients_.push_back(std::make_unique<FirebaseAuth>(transport_, o ? *o : options()));
        return *clients_.back();
    }

    void remember(const std::string& secret) { secrets_.push_back(secret); }

    // Signs a user in with a client that is then gone, as a run of the
    // program before this one did; the user's uid, empty when that failed.
    std::string signedInBefore(const std::string& sub, const std::string& email) {
        const std::shared_ptr<FirebaseUser> user = signedIn(newClient(), google(sub, email));
        // Destroys every client, including any earlier ones in the test, so the next one starts
        // from the keyring alone.
        clients_.clear();
        return user ? user->uid() : std::string();
    }

    // The ID token carries sub and iss, plus email with email_verified when an e-mail is given and
    // name when a name is given; both tokens are remembered as secrets.
    GoogleCredential google(const std::string& sub, std::optional<std::string> email,
                            std::optional<std::string> name = std::nullopt) {
        json claims = {{"sub", sub}, {"iss", "https://accounts.google.com"}};
        if (email) {
            claims["email"] = *email;
            claims["email_verified"] = true;
        }
        if (name) {
            claims["name"] = *name;
        }
        GoogleCredential credential{fakeIdToken(claims.dump()), "google-access-" + sub};
        remember(credential.idToken);
        remember(credential.accessToken);
        return credential;
    }

    AppleCredential apple(const std::string& sub, std::optional<std::string> fullName) {
        const json claims = {{"sub", sub}, {"iss", "https://appleid.apple.com"}};
        // The raw nonce is "raw-nonce-" followed by the subject; it and the token are remembered
        // as secrets.
        AppleCredential credential{fakeIdToken(claims.dump()), "raw-nonce-" + sub, fullName};
        remember(credential.idToken);
        remember(credential.rawNonce);
        return credential;
    }

    // Records a failure when no answer comes in 30 s and then returns an empty outcome, with no
    // user and no error.
    SignInOutcome signIn(FirebaseAuth& client, IdpCredential credential) {
        Answer<SignInOutcome> answer;
        client.signIn(std::move(credential),
                      [done = answer.callback()](std::shared_ptr<FirebaseUser> user,
                                                 std::optional<FirebaseAuthError> error) {
                          done({std::move(user), std::move(error), std::this_thread::get_id()});
                      });
        std::optional<SignInOutcome> outcome = answer.wait();
        EXPECT_TRUE(outcome) << "no answer to the sign-in";
        return outcome.value_or(SignInOutcome{});
    }

    // Signs in, and remembers the tokens it produced as secrets.
    std::shared_ptr<FirebaseUser> signedIn(FirebaseAuth& client, IdpCredential credential) {
        // Also remembers the stored refresh token and asks for an ID token once, so that token is
        // remembered as a secret too.
        SignInOutcome outcome = signIn(client, std::move(credential));
        EXPECT_FALSE(outcome.error) << outcome.error->description;
        if (outcome.user) {
            rememberStoredToken();
            token(*outcome.user);
        }
        return outcome.user;
    }

    // With force set, a new token is fetched even when the cached one is fresh, as the
    // ForcedWhenFresh case shows.
    TokenOutcome token(AuthUser& user, bool force = false) {
        Answer<TokenOutcome> answer;
        user.getIDToken(force, [done = answer.callback()](std::optional<std::string> token,
                                                          std::optional<ErrorValue> error) {
            done({std::move(token), std::move(error), std::this_thread::get_id()});
        });
        std::optional<TokenOutcome> outcome = answer.wait();
        EXPECT_TRUE(outcome) << "no answer to the token request";
        if (outcome && outcome->token) {
            remember(*outcome->token);
        }
        return outcome.value_or(TokenOutcome{});
    }

    // A failed keyring lookup is recorded as a test failure; an absent item gives nothing, and
    // json::parse throws on a value that is not JSON.
    std::optional<json> storedItem() {
        const Keyring::Result stored = keyring_.lookup(kAccount);
        EXPECT_TRUE(stored.ok) << stored.error;
        if (!stored.value) {
            return std::nullopt;
        }
        return json::parse(*stored.value);
    }

    void rememberStoredToken() {
        if (auto item = storedItem()) {
            // at() throws if the item has no refreshToken.
            remember(item->at("refreshToken").get<std::string>());
        }
    }

    // The emulator's record of the user an ID token belongs to.
    json emulatorRecord(const std::string& idToken) {
        const HttpResponse r = emulator_->lookup(idToken);
        EXPECT_EQ(r.status, 200) << r.body.value_or("");
        // Parsed without throwing, so an unparseable body, like a lookup that finds no user,
        // yields an empty object.
        const json answer = json::parse(r.body.value_or("{}"), nullptr, false);
        if (!answer.contains("users") || answer["users"].empty()) {
            return json::object();
        }
        return answer["users"][0];
    }

    // First, so it is in place before any thread logs and gone after them.
    LogCapture logs_;
    std::vector<std::string> secrets_;
    // Skew of the clock handed to clients; zero until a test sets it.
    std::atomic<std::chrono::seconds> skew_{0s};
    Keyring keyring_{testKeyringService()};
    HttpTransport transport_;
    // Declared after transport_, so the clients are destroyed before the transport they were built
    // on.
    std::vector<std::unique_ptr<FirebaseAuth>> clients_;
};

struct GoogleCase {
    const char* name;
    std::optional<std::string> email;
    std::optional<std::string> displayName;
    // Lets gtest print a case by its name.
    friend void PrintTo(const GoogleCase& c, std::ostream* os) { *os << c.name; }
};

class GoogleSignIn : public FirebaseAuthTest, public ::testing::WithParamInterface<GoogleCase> {};

TEST_P(GoogleSignIn, GivesTheEmulatorsUserAndKeepsItInTheKeyring) {
    const GoogleCase& c = GetParam();
    FirebaseAuth& client = newClient();
    const SignInOutcome outcome = signIn(client, google("google-sub-1", c.email, c.displayName));
    ASSERT_FALSE(outcome.error) << outcome.error->description;
    ASSERT_TRUE(outcome.user);
    // The callback runs on the client's thread, not the test's.
    EXPECT_NE(outcome.thread, std::this_thread::get_id());
    rememberStoredToken();

    const FirebaseUser& user = *outcome.user;
    EXPECT_FALSE(user.uid().empty());
    EXPECT_EQ(user.email(), c.email);
    EXPECT_EQ(user.displayName(), c.displayName);
    // Both accessors return the very object the sign-in gave.
    EXPECT_EQ(client.currentFirebaseUser(), outcome.user);
    EXPECT_EQ(client.currentUser(), outcome.user);

    // The ID token is one the emulator issued for this very user.
    const TokenOutcome t = token(*outcome.user);
    ASSERT_TRUE(t.token);
    const json record = emulatorRecord(*t.token);
    EXPECT_EQ(record.value("localId", ""), user.uid());
    EXPECT_EQ(record.contains("email"), c.email.has_value());

    // Only the refresh token and the names, in the keyring item.
    const std::optional<json> item = storedItem();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->value("uid", ""), user.uid());
    EXPECT_FALSE(item->value("refreshToken", "").empty());
    EXPECT_EQ(item->contains("email"), c.email.has_value());
    EXPECT_FALSE(item->contains("idToken"));
}

INSTANTIATE_TEST_SUITE_P(
    Users, GoogleSignIn,
    ::testing::Values(GoogleCase{"WithEmail", "anna@example.com", std::nullopt},
                      GoogleCase{"WithoutEmail", std::nullopt, std::nullopt},
                      GoogleCase{"WithName", "boris@example.com", "Борис Петров"}),
    [](const auto& info) { return std::string(info.param.name); });

struct AppleCase {
    const char* name;
    std::optional<std::string> fullName;
    friend void PrintTo(const AppleCase& c, std::ostream* os) { *os << c.name; }
};

class AppleSignIn : public FirebaseAuthTest, public ::testing::WithParamInterface<AppleCase> {};

TEST_P(AppleSignIn, GivesTheFullNameToTheNewUser) {
    const AppleCase& c = GetParam();
    FirebaseAuth& client = newClient();
    const std::shared_ptr<FirebaseUser> user = signedIn(client, apple("apple-sub-1", c.fullName));
    ASSERT_TRUE(user);
    EXPECT_EQ(user->displayName(), c.fullName);
    // The Apple claims carry no e-mail, so the user has none.
    EXPECT_EQ(user->email(), std::nullopt);
    const TokenOutcome t = token(*user);
    ASSERT_TRUE(t.token);
    const json record = emulatorRecord(*t.token);
    EXPECT_EQ(record.value("localId", ""), user->uid());
    // A full name becomes the emulator's displayName; with none, the record has no such field.
    if (c.fullName) {
        EXPECT_EQ(record.value("displayName", ""), *c.fullName);
    } else {
        EXPECT_FALSE(record.contains("displayName"));
    }
}

INSTANTIATE_TEST_SUITE_P(Names, AppleSignIn,
                         ::testing::Values(AppleCase{"WithFullName", "Анна Иванова"},
                                           AppleCase{"WithoutName", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FirebaseAuthTest, TheHostedServiceRequestCarriesTheEmulatorsToken) {
    FirebaseAuth& client = newClient();
    const std::shared_ptr<FirebaseUser> user =
        signedIn(client, google("google-sub-2", "vera@example.com"));
    ASSERT_TRUE(user);

    HostedService madrid(transport_, true);
    const std::optional<ChatResult> result = madrid.ask(client);
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->ok()) << result->error().description;

    ASSERT_EQ(madrid.server().requestCount(), 1u);
    const std::optional<std::string> authorization =
        madrid.server().requests().front().header("Authorization");
    ASSERT_TRUE(authorization);
    ASSERT_EQ(authorization->rfind("Bearer ", 0), 0u);
    // Drops the seven characters of "Bearer " to leave the ID token.
    const std::string bearer = authorization->substr(7);
    remember(bearer);
    EXPECT_EQ(emulatorRecord(bearer).value("localId", ""), user->uid());
}

TEST_F(FirebaseAuthTest, WithNobodySignedInTheHostedServiceIsNotAsked) {
    FirebaseAuth& client = newClient();
    StateLog states;
    client.addStateListener(states.listener());
    // The first state, "none", shows that start-up reading of the keyring is done before the
    // service is asked.
    ASSERT_TRUE(states.waitForStates(1));
    ASSERT_EQ(client.currentUser(), nullptr);

    HostedService madrid(transport_, false);
    const std::optional<ChatResult> result = madrid.ask(client);
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->ok());
    // The chat client fails locally with this error and never contacts the server.
    EXPECT_EQ(result->error(), (ErrorValue{"Auth", 1, "User not signed in"}));
    EXPECT_EQ(madrid.server().requestCount(), 0u);
}

struct RefreshCase {
    const char* name;
    // Refresh comes only within five minutes of expiry: at 54 min, 6 min remain and the cached
    // token is returned; at 56 min, 4 min remain and it is refreshed.
    std::chrono::seconds later;  // the clock's advance after sign-in; tokens last 3600 s
    bool force;
    // A deleted account goes unnoticed while the cached token is returned, so
    // SixMinutesLeftAccountGone still succeeds.
    bool accountDeleted;  // the emulator forgot the user: only a refresh notices
    bool refreshed;
    friend void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.name; }
};

class TokenRefresh : public FirebaseAuthTest, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(TokenRefresh, HappensWithinFiveMinutesOfExpiryOnly) {
    const RefreshCase& c = GetParam();
    FirebaseAuth& client = newClient();
    StateLog states;
    client.addStateListener(states.listener());
    const std::shared_ptr<FirebaseUser> user =
        signedIn(client, google("google-sub-3", "gleb@example.com"));
    ASSERT_TRUE(user);
    // Two states: "none" at once, then the uid after the sign-in.
    ASSERT_TRUE(states.waitForStates(2));
    const TokenOutcome first = token(*user);
    ASSERT_TRUE(first.token);

    // The skew is set after the first token, and the log is cleared so only the second request's
    // lines are counted.
    skew_ = c.later;
    if (c.accountDeleted) {
        ASSERT_EQ(emulator_->deleteAllAccounts(), "");
    }
    logs_.clear();
    const TokenOutcome second = token(*user, c.force);
    EXPECT_NE(second.thread, std::this_thread::get_id());
    const std::vector<std::string> lines = logs_.lines();
    const bool refreshed =
        std::find(lines.begin(), lines.end(), "Firebase: ID-токен обновлён") != lines.end();

    // No refresh: the same token, no error and no log line at all.
    if (!c.refreshed) {
        EXPECT_EQ(second.token, first.token);
        EXPECT_FALSE(second.error);
        EXPECT_FALSE(refreshed);
        EXPECT_TRUE(lines.empty()) << lines.front();
        return;
    }
    if (!c.accountDeleted) {
        ASSERT_TRUE(second.token) << second.error->description;
        EXPECT_TRUE(refreshed);
        EXPECT_EQ(emulatorRecord(*second.token).value("localId", ""), user->uid());
        EXPECT_TRUE(storedItem());
        return;
    }
    // The refresh was refused: the stored credential is dead, the user signed out.
    ASSERT_TRUE(second.error);
    EXPECT_EQ(second.error->domain, kFirebaseAuthErrorDomain);
    EXPECT_THAT(second.error->code,
                AnyOf(firebase_error::invalidUserToken, firebase_error::userNotFound));
    ASSERT_TRUE(states.waitForStates(3));
    EXPECT_EQ(states.states().back(), "none");
    EXPECT_EQ(client.currentUser(), nullptr);
    EXPECT_FALSE(storedItem());
}

INSTANTIATE_TEST_SUITE_P(
    Clock, TokenRefresh,
    ::testing::Values(RefreshCase{"Fresh", 0s, false, false, false},
                      RefreshCase{"SixMinutesLeft", 54min, false, false, false},
                      RefreshCase{"SixMinutesLeftAccountGone", 54min, false, true, false},
                      RefreshCase{"FourMinutesLeft", 56min, false, false, true},
                      RefreshCase{"FourMinutesLeftAccountGone", 56min, false, true, true},
                      RefreshCase{"Expired", 2h, false, false, true},
                      RefreshCase{"ForcedWhenFresh", 0s, true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FirebaseAuthTest, TokenRequestsDuringARefreshShareIt) {
    FirebaseAuth& client = newClient();
    const std::shared_ptr<FirebaseUser> user =
        signedIn(client, google("google-sub-6", "zoya@example.com"));
    ASSERT_TRUE(user);
    // Two minutes before expiry, so each of the requests below needs a refresh.
    skew_ = 58min;
    logs_.clear();

    constexpr int kRequests = 4;
    // All four requests are made before any is awaited; they share one refresh, get the same token
    // and leave exactly one log line.
    std::vector<Answer<TokenOutcome>> answers(kRequests);
    for (auto& answer : answers) {
        user->getIDToken(false, [done = answer.callback()](std::optional<std::string> token,
                                                           std::optional<ErrorValue> error) {
            done({std::move(token), std::move(error), std::this_thread::get_id()});
        });
    }
    std::set<std::string> tokens;
    for (auto& answer : answers) {
        const std::optional<TokenOutcome> outcome = answer.wait();
        ASSERT_TRUE(outcome);
        ASSERT_TRUE(outcome->token);
        remember(*outcome->token);
        tokens.insert(*outcome->token);
    }
    EXPECT_EQ(tokens.size(), 1u);
    EXPECT_THAT(logs_.lines(), ElementsAre("Firebase: ID-токен обновлён"));
}

TEST_F(FirebaseAuthTest, ANewClientRestoresTheSignedInUserFromTheKeyring) {
    std::string uid;
    {
        FirebaseAuth& first = newClient();
        const std::shared_ptr<FirebaseUser> user =
            signedIn(first, google("google-sub-4", "dina@example.com", "Дина"));
        ASSERT_TRUE(user);
        uid = user->uid();
        clients_.clear();
    }
    logs_.clear();
    FirebaseAuth& second = newClient();
    StateLog states;
    second.addStateListener(states.listener());
    // The restored user is the new client's first state; no "none" comes before it.
    ASSERT_TRUE(states.waitForStates(1));
    EXPECT_THAT(states.states(), ElementsAre(uid));
    const std::shared_ptr<FirebaseUser> restored = second.currentFirebaseUser();
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->uid(), uid);
    EXPECT_THAT(restored->email(), Optional(std::string("dina@example.com")));
    EXPECT_THAT(restored->displayName(), Optional(std::string("Дина")));

    // No ID token survives the restart: the first one asked for is fetched.
    const TokenOutcome t = token(*restored);
    ASSERT_TRUE(t.token) << t.error->description;
    EXPECT_EQ(emulatorRecord(*t.token).value("localId", ""), uid);
    // The restore itself logs one line, and the first token needs a refresh because no ID token is
    // stored.
    EXPECT_THAT(logs_.lines(), ElementsAre("Firebase: вход восстановлен из связки ключей",
                                           "Firebase: ID-токен обновлён"));
}

// A transform made the moment the program starts finds the stored user
// still being read from the keyring: it waits for it, and is not told
// "User not signed in".
TEST_F(FirebaseAuthTest, ARequestRightAfterStartWaitsForTheRestoredUser) {
    // Stores a user with a client that is then destroyed, so the next client must read it from the
    // keyring.
    const std::string uid = signedInBefore("google-sub-11", "lida@example.com");
    ASSERT_FALSE(uid.empty());
    HostedService madrid(transport_, true);
    FirebaseAuth& started = newClient();
    // Asked right after construction, with no wait for the listener; the bearer must still belong
    // to the stored user.
    const std::optional<ChatResult> result = madrid.ask(started);
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->ok()) << result->error().description;
    ASSERT_EQ(madrid.server().requestCount(), 1u);
    const std::string bearer =
        madrid.server().requests().front().header("Authorization").value_or("");
    ASSERT_EQ(bearer.rfind("Bearer ", 0), 0u) << bearer;
    remember(bearer.substr(7));
    EXPECT_EQ(emulatorRecord(bearer.substr(7)).value("localId", ""), uid);
}

TEST_F(FirebaseAuthTest, SignOutTellsListenersAndRemovesTheStoredToken) {
    FirebaseAuth& client = newClient();
    StateLog states;
    client.addStateListener(states.listener());
    const std::shared_ptr<FirebaseUser> user =
        signedIn(client, google("google-sub-5", "egor@example.com"));
    ASSERT_TRUE(user);
    ASSERT_TRUE(storedItem());

    Answer<std::optional<FirebaseAuthError>> done;
    client.signOut(done.callback());
    const auto signedOut = done.wait();
    ASSERT_TRUE(signedOut);
    // An empty error means the sign-out was carried out.
    EXPECT_FALSE(*signedOut);
    ASSERT_TRUE(states.waitForStates(3));
    EXPECT_THAT(states.states(), ElementsAre("none", user->uid(), "none"));
    EXPECT_EQ(client.currentUser(), nullptr);
    EXPECT_FALSE(storedItem());

    // The user object handed out before cannot get a token any more.
    const TokenOutcome t = token(*user);
    EXPECT_FALSE(t.token);
    ASSERT_TRUE(t.error);
    // The user object from before fails with userNotFound once signed out.
    EXPECT_EQ(t.error->code, firebase_error::userNotFound);

    // Nor does a restart bring the user back.
    clients_.clear();
    FirebaseAuth& again = newClient();
    StateLog after;
    again.addStateListener(after.listener());
    ASSERT_TRUE(after.waitForStates(1));
    EXPECT_THAT(after.states(), ElementsAre("none"));
}

struct FailureCase {
    const char* name;
    // A factory, so each test instance builds its own credential.
    std::function<IdpCredential()> credential;
    bool withoutAPIKey;
    bool unreachable;
    long code;
    std::optional<std::string> reason;
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class FailedSignIn : public FirebaseAuthTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedSignIn, GivesTheErrorWithItsReasonAndLogsItWithoutTheCredential) {
    const FailureCase& c = GetParam();
    FirebaseAuth::Options o = options();
    if (c.withoutAPIKey) {
        // An empty API key, answered with invalidAPIKey.
        o.apiKey.clear();
    }
    if (c.unreachable) {
        // An unused loopback port, so the request gets a networkError.
        o.endpoints =
            FirebaseEndpoints::forEmulator("127.0.0.1:" + std::to_string(unusedLoopbackPort()));
    }
    FirebaseAuth& client = newClient(o);
    StateLog states;
    client.addStateListener(states.listener());
    const IdpCredential credential = c.credential();
    // The ID token of either credential type is remembered as a secret.
    std::visit([this](const auto& given) { remember(given.idToken); }, credential);

    const SignInOutcome outcome = signIn(client, credential);
    EXPECT_FALSE(outcome.user);
    ASSERT_TRUE(outcome.error);
    const FirebaseAuthError& error = *outcome.error;
    EXPECT_EQ(error.domain, "FIRAuthErrorDomain");
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.failureReason, c.reason);
    EXPECT_FALSE(error.description.empty());
    EXPECT_EQ(error.value(), (ErrorValue{error.domain, error.code, error.description}));

    // For a malformed token the line ends "(домен=FIRAuthErrorDomain, код=<invalidCredential>,
    // причина=INVALID_IDP_RESPONSE)"; with no reason, "причина=нет".
    const std::string expectedLine = "Ошибка входа Firebase: " + error.description +
                                     " (домен=FIRAuthErrorDomain, код=" + std::to_string(c.code) +
                                     ", причина=" + c.reason.value_or("нет") + ")";
    EXPECT_EQ(signInErrorLogLine(error), expectedLine);
    // The caller logs it, in the words of its own flow.
    const std::vector<std::string> lines = logs_.lines();
    // The client only formats the line; logging it is left to the caller, so it must not appear
    // here.
    EXPECT_EQ(std::find(lines.begin(), lines.end(), expectedLine), lines.end());

    EXPECT_EQ(client.currentUser(), nullptr);
    EXPECT_FALSE(storedItem());
    ASSERT_TRUE(states.waitForStates(1));
    EXPECT_THAT(states.states(), ElementsAre("none"));
}

INSTANTIATE_TEST_SUITE_P(
    Errors, FailedSignIn,
    ::testing::Values(
        FailureCase{"MalformedIdToken",
                    [] {
                        return GoogleCredential{"not-a-token-secret-1", "access-secret-1"};
                    },
                    false, false, firebase_error::invalidCredential, "INVALID_IDP_RESPONSE"},
        FailureCase{"IdTokenWithoutSubject",
                    [] {
                        return AppleCredential{fakeIdToken(R"({"email":"x@example.com"})"),
                                               "nonce-secret-2", std::nullopt};
                    },
                    false, false, firebase_error::invalidCredential, "INVALID_IDP_RESPONSE"},
        FailureCase{"MissingAPIKey",
                    [] {
                        return GoogleCredential{fakeIdToken(R"({"sub":"s"})"), "a"};
                    },
                    true, false, firebase_error::invalidAPIKey, std::nullopt},
        FailureCase{"NothingListens",
                    [] {
                        return GoogleCredential{fakeIdToken(R"({"sub":"s"})"), "a"};
                    },
                    false, true, firebase_error::networkError, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FirebaseAuthTest, ListenersAreToldAtOnceAndAtEveryChangeOnTheClientsThread) {
    FirebaseAuth& client = newClient();
    StateLog early;
    // The handle allows removing this listener later.
    const auto earlyHandle = client.addStateListener(early.listener());
    ASSERT_TRUE(early.waitForStates(1));
    EXPECT_THAT(early.states(), ElementsAre("none"));

    const std::shared_ptr<FirebaseUser> anna = signedIn(client, google("sub-a", "a@example.com"));
    ASSERT_TRUE(anna);
    ASSERT_TRUE(early.waitForStates(2));

    StateLog late;
    client.addStateListener(late.listener());
    // A listener added later is told the current user at once.
    ASSERT_TRUE(late.waitForStates(1));
    EXPECT_THAT(late.states(), ElementsAre(anna->uid()));

    // Another sign-in replaces the user; a removed listener hears nothing more.
    const std::shared_ptr<FirebaseUser> boris = signedIn(client, google("sub-b", std::nullopt));
    ASSERT_TRUE(boris);
    ASSERT_TRUE(late.waitForStates(2));
    // Removed before sign-out, so early never hears the final "none".
    client.removeStateListener(earlyHandle);
    Answer<std::optional<FirebaseAuthError>> done;
    client.signOut(done.callback());
    ASSERT_TRUE(done.wait());
    ASSERT_TRUE(late.waitForStates(3));

    EXPECT_THAT(early.states(), ElementsAre("none", anna->uid(), boris->uid()));
    EXPECT_THAT(late.states(), ElementsAre(anna->uid(), boris->uid(), "none"));
    // One thread, the client's: neither the caller's nor the main thread.
    std::set<std::thread::id> threads = early.threads();
    const std::set<std::thread::id> lateThreads = late.threads();
    threads.insert(lateThreads.begin(), lateThreads.end());
    ASSERT_EQ(threads.size(), 1u);
    // The test body runs on the main Qt thread, so the single listener thread is neither it nor
    // the caller.
    ASSERT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST(FirebaseConfiguration, TheEmulatorVariableRedirectsBothServices) {
    DeploymentConfig config;
    config.set(DeploymentConfig::firebaseAPIKey, "key-1");
    config.set(DeploymentConfig::firebaseProjectID, "project-1");
    const auto without =
        FirebaseAuth::Options::fromDeployment(config, [](const char*) { return std::string(); });
    EXPECT_EQ(without.apiKey, "key-1");
    EXPECT_EQ(without.projectID, "project-1");
    // Without the variable, the production service hosts are used.
    EXPECT_EQ(without.endpoints.identityToolkit, "https://identitytoolkit.googleapis.com/v1");
    EXPECT_EQ(without.endpoints.secureToken, "https://securetoken.googleapis.com/v1");

    const auto with = FirebaseAuth::Options::fromDeployment(config, [](const char* name) {
        return std::string(name) == "FIREBASE_AUTH_EMULATOR_HOST" ? "localhost:9099" : "";
    });
    EXPECT_EQ(with.endpoints.identityToolkit,
              "http://localhost:9099/identitytoolkit.googleapis.com/v1");
    EXPECT_EQ(with.endpoints.secureToken, "http://localhost:9099/securetoken.googleapis.com/v1");
}

TEST(FirebaseCredentials, BecomeTheFormEncodedPostBodyOfTheirProvider) {
    struct Case {
        IdpCredential credential;
        std::string providerId;
        std::string postBody;
        std::optional<std::string> displayName;
    };
    // Values are form-encoded: '+', '/', '=' and '&' are escaped, a space becomes %20 and "-_~"
    // stay as they are; Google sends access_token, Apple sends nonce, and an empty full name gives
    // no display name.
    const std::vector<Case> cases = {
        {GoogleCredential{"a.b.c", "ya29.x"}, "google.com",
         "id_token=a.b.c&access_token=ya29.x&providerId=google.com", std::nullopt},
        {GoogleCredential{"a+b/c=", "t&k=v"}, "google.com",
         "id_token=a%2Bb%2Fc%3D&access_token=t%26k%3Dv&providerId=google.com", std::nullopt},
        {AppleCredential{"x.y.z", "n0nce-_~", std::nullopt}, "apple.com",
         "id_token=x.y.z&nonce=n0nce-_~&providerId=apple.com", std::nullopt},
        {AppleCredential{"x.y.z", "n n", "Анна Иванова"}, "apple.com",
         "id_token=x.y.z&nonce=n%20n&providerId=apple.com", "Анна Иванова"},
        {AppleCredential{"x.y.z", "n", ""}, "apple.com",
         "id_token=x.y.z&nonce=n&providerId=apple.com", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(providerIdOf(c.credential), c.providerId);
        EXPECT_EQ(postBodyOf(c.credential), c.postBody);
        EXPECT_EQ(displayNameOf(c.credential), c.displayName);
    }
}

TEST(FirebaseErrorNames, AreTakenFromTheMessageAloneNeverItsText) {
    // A name is taken only from a message that begins with upper-case letters and underscores,
    // either alone or before " : "; prose, an empty message and lower case give nothing.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"INVALID_IDP_RESPONSE : Unable to parse id_token: abc", "INVALID_IDP_RESPONSE"},
        {"TOKEN_EXPIRED", "TOKEN_EXPIRED"},
        {"INVALID_REFRESH_TOKEN", "INVALID_REFRESH_TOKEN"},
        {"USER_DISABLED : The user account has been disabled", "USER_DISABLED"},
        {"API key not valid. Please pass a valid API key.", std::nullopt},
        {"The Auth Emulator only supports sign-in with credentials", std::nullopt},
        {"", std::nullopt},
        {"INVALID_ARGUMENT", "INVALID_ARGUMENT"},
        {"lower_case", std::nullopt},
    };
    for (const auto& [message, name] : cases) {
        EXPECT_EQ(firebaseErrorName(message), name) << message;
    }
}

// --- a keyring locked at login (these lock the session's collection: they run alone)

class FirebaseAuthKeyringLocked : public FirebaseAuthTest {
protected:
    void TearDown() override {
        std::string error;
        // Unlocks before the base TearDown, whose keyring removal needs an unlocked collection.
        EXPECT_TRUE(test_keyring::unlockDefaultCollection(&error)) << error;
        FirebaseAuthTest::TearDown();
    }
    static void lock() {
        std::string error;
        ASSERT_TRUE(test_keyring::lockDefaultCollection(&error)) << error;
    }
    static void unlock() {
        std::string error;
        ASSERT_TRUE(test_keyring::unlockDefaultCollection(&error)) << error;
    }
};

// A sign-out the keyring does not carry out (its daemon hangs) changes
// nothing: the user stays signed in, the listeners hear nothing, the stored
// user stays, and the error says why; the next start signs the user in.
TEST_F(FirebaseAuthKeyringLocked, ASignOutTheKeyringRefusesLeavesTheUserSignedIn) {
    FirebaseAuth::Options o = options();
    // A short keyring timeout, so the hanging daemon makes the sign-out fail quickly.
    o.keyringTimeout = 500ms;
    FirebaseAuth& client = newClient(o);
    StateLog states;
    client.addStateListener(states.listener());
    const std::shared_ptr<FirebaseUser> user =
        signedIn(client, google("google-sub-14", "oleg@example.com"));
    ASSERT_TRUE(user);
    ASSERT_TRUE(states.waitForStates(2));

    Answer<std::optional<FirebaseAuthError>> done;
    {
        // The daemon is paused only within this scope and resumes before the checks below, which
        // read the keyring.
        test_keyring::PausedSecretService paused;
        ASSERT_TRUE(paused.paused()) << paused.error();
        client.signOut(done.callback());
        const auto refused = done.wait();
        ASSERT_TRUE(refused);
        ASSERT_TRUE(*refused) << "a sign-out the keyring did not carry out was reported done";
    }
    EXPECT_EQ(client.currentUser(), user);
    EXPECT_THAT(states.states(), ElementsAre("none", user->uid())) << "the listeners were told";
    // A token still comes, so the session was kept.
    EXPECT_TRUE(token(*user).token) << "the session was dropped";
    EXPECT_TRUE(storedItem());
    EXPECT_THAT(
        logs_.lines(),
        ::testing::Contains(::testing::StartsWith("Firebase: сохранённый вход не удалён: ")));
    EXPECT_THAT(logs_.lines(), ::testing::Not(::testing::Contains("Firebase: выход")));

    clients_.clear();
    // After the daemon resumes, a new client restores the user; the wait ends when the last state
    // is the uid, for up to 10 s.
    FirebaseAuth& again = newClient();
    StateLog after;
    again.addStateListener(after.listener());
    EXPECT_TRUE(runEventsUntil(
        [&] {
            const std::vector<std::string> states = after.states();
            return !states.empty() && states.back() == user->uid();
        },
        std::chrono::milliseconds(10000)))
        << "the next start did not sign the user in";
}

// The user stored before a login that left the keyring locked comes back once
// it is unlocked: when the collection's Locked signal says so, when a
// request asks for the user, or when the pause after the failed read runs
// out. The listeners are told, and the hosted service gets the user's token.
TEST_F(FirebaseAuthKeyringLocked, AUserStoredBeforeALockedLoginIsRestoredOnceUnlocked) {
    enum class Way { UnlockSignal, NextRequest, Pause };
    struct Case {
        const char* name;
        Way way;
    };
    const Case cases[] = {
        {"UnlockSignal", Way::UnlockSignal},
        {"NextRequest", Way::NextRequest},
        {"Pause", Way::Pause},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string uid = signedInBefore("google-sub-13", "nina@example.com");
        ASSERT_FALSE(uid.empty());
        lock();
        FirebaseAuth::Options o = options();
        // For the signal and request cases, a ten-minute first retry keeps the pause from
        // restoring the user within the test; the Pause case retries after 300 ms.
        o.firstRetry = c.way == Way::Pause ? 300ms : 10min;
        // Never below the first retry: 600 ms for Pause, 10 min otherwise.
        o.longestRetry = std::max(o.firstRetry, std::chrono::milliseconds(600));
        FirebaseAuth& client = newClient(o);
        StateLog states;
        client.addStateListener(states.listener());
        ASSERT_TRUE(states.waitForStates(1));
        EXPECT_THAT(states.states(), ElementsAre("none"));
        std::unique_ptr<KeyringWatch> watch;
        if (c.way == Way::UnlockSignal) {
            // The watch calls keyringChanged on the collection's changes; the test waits until it
            // is watching, so the unlock below is not missed.
            watch = std::make_unique<KeyringWatch>([&client] { client.keyringChanged(); });
            ASSERT_TRUE(runEventsUntil([&] { return watch->watching(); },
                                       std::chrono::milliseconds(10000)));
        }

        // Asked while the collection is locked: nobody, and why.
        Answer<std::pair<bool, std::string>> locked;
        // Asked while locked: no user, and an error that mentions the lock.
        client.withCurrentUser(
            [done = locked.callback()](std::shared_ptr<AuthUser> user, const std::string& error) {
                done({user != nullptr, error});
            });
        const auto lockedAnswer = locked.wait();
        ASSERT_TRUE(lockedAnswer);
        EXPECT_FALSE(lockedAnswer->first);
        EXPECT_THAT(lockedAnswer->second, ::testing::HasSubstr("locked"));

        unlock();
        // In the NextRequest case nothing restores the user before the request below asks for it.
        if (c.way != Way::NextRequest) {
            // Restored with nothing asking for the user.
            EXPECT_TRUE(runEventsUntil([&] { return states.states().size() >= 2; },
                                       std::chrono::milliseconds(10000)));
            EXPECT_THAT(states.states(), ElementsAre("none", uid));
        }
        HostedService madrid(transport_, true);
        const std::optional<ChatResult> result = madrid.ask(client);
        ASSERT_TRUE(result);
        ASSERT_TRUE(result->ok()) << result->error().description;
        const std::string bearer =
            madrid.server().requests().front().header("Authorization").value_or("");
        ASSERT_EQ(bearer.rfind("Bearer ", 0), 0u) << bearer;
        remember(bearer.substr(7));
        EXPECT_TRUE(states.waitForStates(2));
        // The restore is announced once, whichever way triggered it.
        EXPECT_THAT(states.states(), ElementsAre("none", uid));
        // Each iteration tears down its watch, its clients and the stored item, so the next one
        // starts fresh.
        watch.reset();
        clients_.clear();
        keyring_.remove(kAccount);
    }
}

}  // namespace
