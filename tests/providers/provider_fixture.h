#pragma once

#include "core/api_key_cache.h"
#include "core/api_key_store.h"
#include "core/settings_keys.h"
#include "core/settings_store.h"
#include "providers/chat_client.h"
#include "providers/error_texts.h"
#include "support/chat_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_keyring.h"
#include "support/test_session.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

// Everything one request's callbacks delivered, with the thread each ran on.
class Outcome {
public:
    DeltaCallback onDelta() {
        return [this, hold = hold_](const std::string& text) {
            std::lock_guard lock(mutex_);
            deltas_.push_back(text);
            deltasOnMain_ = deltasOnMain_ && onMainThread();
            // A delta after a completion would be out of order.
            deltaAfterCompletion_ = deltaAfterCompletion_ || !results_.empty();
        };
    }
    CompletionCallback onComplete() {
        return [this, hold = hold_](const ChatResult& result) {
            std::lock_guard lock(mutex_);
            results_.push_back(result);
            resultsOnMain_.push_back(onMainThread());
        };
    }

    // Processes the main thread's events until `count` completions arrived.
    bool waitForCompletions(std::size_t count, int boundMs = 10000) {
        return runEventsUntil([&] { return completions() >= count; },
                              std::chrono::milliseconds(boundMs));
    }
    // Processes the main thread's events until the request has let go of the
    // callbacks handed out so far (after its completion, or once it is over
    // without one): from then on none of them can run. The caller must have
    // dropped its own handle of the request.
    bool waitUntilReleased(int boundMs = 10000) {
        const std::weak_ptr<int> watch = hold_;
        hold_.reset();
        return runEventsUntil([&] { return watch.expired(); }, std::chrono::milliseconds(boundMs));
    }
    std::size_t deltaCount() const {
        std::lock_guard lock(mutex_);
        return deltas_.size();
    }
    std::size_t completions() const {
        std::lock_guard lock(mutex_);
        return results_.size();
    }
    ChatResult result(std::size_t i = 0) const {
        std::lock_guard lock(mutex_);
        return results_.at(i);
    }
    bool resultOnMain(std::size_t i = 0) const {
        std::lock_guard lock(mutex_);
        return resultsOnMain_.at(i);
    }
    std::vector<std::string> deltas() const {
        std::lock_guard lock(mutex_);
        return deltas_;
    }
    bool deltasOnMain() const {
        std::lock_guard lock(mutex_);
        return deltasOnMain_;
    }
    bool deltaAfterCompletion() const {
        std::lock_guard lock(mutex_);
        return deltaAfterCompletion_;
    }

private:
    static bool onMainThread() { return QThread::currentThread() == qApp->thread(); }

    // Held by every callback handed out, to see when the request let go of them.
    std::shared_ptr<int> hold_ = std::make_shared<int>(0);
    mutable std::mutex mutex_;
    std::vector<std::string> deltas_;
    std::vector<ChatResult> results_;
    std::vector<bool> resultsOnMain_;
    bool deltasOnMain_ = true;
    bool deltaAfterCompletion_ = false;
};

// An authentication client that answers on a thread of its own, as the real
// one does.
class TestAuthClient : public AuthClient {
public:
    struct Answer {
        std::optional<std::string> token;
        std::optional<ErrorValue> error;
    };

    ~TestAuthClient() override {
        for (std::thread& t : threads_) {
            t.join();
        }
    }

    void signIn(Answer answer) { user_ = std::make_shared<User>(this, std::move(answer)); }
    void signOut() { user_.reset(); }
    std::shared_ptr<AuthUser> currentUser() override { return user_; }

    int tokenRequests() const { return tokenRequests_.load(); }
    bool lastRequestForcedRefresh() const { return forced_.load(); }

private:
    class User : public AuthUser {
    public:
        User(TestAuthClient* owner, Answer answer) : owner_(owner), answer_(std::move(answer)) {}
        void getIDToken(bool forceRefresh, IDTokenCallback callback) override {
            ++owner_->tokenRequests_;
            owner_->forced_ = forceRefresh;
            owner_->threads_.emplace_back([answer = answer_, callback = std::move(callback)] {
                callback(answer.token, answer.error);
            });
        }

    private:
        TestAuthClient* owner_;
        Answer answer_;
    };

    std::shared_ptr<AuthUser> user_;
    std::vector<std::thread> threads_;
    std::atomic<int> tokenRequests_{0};
    std::atomic<bool> forced_{false};
};

// A client on real settings, a real keyring (a service name of the tests' own)
// and a real transport, pointed at loopback servers.
// Outside the private session of scripts/test-session.sh the tests skip: the
// client reads the keyring of the session it runs in.
class ProviderTest : public ::testing::Test {
protected:
    void SetUp() override { QUILLO_REQUIRE_TEST_SESSION(); }
    void TearDown() override {
        if (!inPrivateTestSession()) {
            return;
        }
        settleKeyReads();
        if (storedKey_) {
            keyring_.remove(settings::apiKey);
        }
    }

    // The OpenAI path takes the key from the cache, which reads the keyring;
    // the hosted path never does.
    void storeKey(const std::string& key = "sk-test") {
        QUILLO_REQUIRE_TEST_SESSION();
        storedKey_ = true;
        ASSERT_TRUE(apiKeyCache_.writeAPIKey(key))
            << "no Secret Service: run the tests through scripts/test-session.sh";
    }

    // Waits until no keyring read is in flight: requests that waited for one
    // have been handed their key (and sent) by then.
    void settleKeyReads() {
        std::promise<void> settled;
        apiKeyCache_.withAPIKey([&settled](const std::string&) { settled.set_value(); });
        ASSERT_EQ(settled.get_future().wait_for(std::chrono::seconds(20)),
                  std::future_status::ready);
    }

    void selectOpenAI(const std::string& model = "gpt-4.1-nano") {
        defaults_.setBool(settings::quilloEnabled.name, false);
        defaults_.setString(settings::model.name, model);
    }

    ProviderEndpoints endpoints() const {
        ProviderEndpoints e;
        e.openAIBaseURL = openai_.baseURL() + "/v1";
        e.quilloMadridURL = madrid_.baseURL() + "/madrid";
        e.quilloHelsinkiURL = helsinki_.baseURL() + "/helsinki";
        return e;
    }

    static nlohmann::json bodyOf(const RecordedRequest& request) {
        return nlohmann::json::parse(request.body);
    }

    TempDir dir_;
    SettingsStore defaults_{dir_ / "defaults.json"};
    Keyring keyring_{testKeyringService()};
    ApiKeyStore apiKeyStore_{defaults_, keyring_};
    ApiKeyCache apiKeyCache_{apiKeyStore_};
    CachedApiKeySource apiKeys_{apiKeyCache_};
    // The object the requests' callbacks belong to.
    QObject receiver_;
    ChatServer openai_;
    ChatServer madrid_;
    ChatServer helsinki_;
    HttpTransport transport_;
    TestAuthClient auth_;
    bool storedKey_ = false;
    ChatClient client_{defaults_, apiKeys_, transport_, &auth_, endpoints()};
};
