#pragma once

#include "providers/api_key_source.h"
#include "providers/auth_client.h"
#include "providers/chat_request.h"
#include "providers/error_value.h"
#include "providers/http_transport.h"
#include "providers/stream_delegates.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

class DeploymentConfig;
class PendingChat;
class QObject;
class SettingsStore;

inline constexpr const char* kOpenAIBaseURL = "https://api.openai.com/v1";

// Where requests go. The hosted service's origins are deployment data: an
// empty one makes its requests fail with "Invalid URL". An address stored
// under "settings.openAIBaseURL" takes the place of openAIBaseURL.
struct ProviderEndpoints {
    // Requests go to <openAIBaseURL>/chat/completions.
    std::string openAIBaseURL = kOpenAIBaseURL;
    std::string quilloMadridURL;
    std::string quilloHelsinkiURL;

    // OPENAI_BASE_URL when set, and the region origins of `config`.
    static ProviderEndpoints fromDeployment(const DeploymentConfig& config);
};

// The ID token of the signed-in user, or why there is none.
using IDTokenResult = std::variant<std::string, ErrorValue>;

// The one entry for a chat completion, whichever provider answers: OpenAI
// with the user's key, or the hosted service with the signed-in user's ID
// token. Settings are read afresh at every call; the key comes from `apiKeys`
// without blocking the main thread.
//
// Threads: call on the main thread. Every callback runs on the main thread,
// never before the call returned (errors found before anything is sent are
// posted too): the deltas in order, then the completion exactly once, unless
// the request was cancelled first or `receiver` was destroyed, after which
// nothing runs. A null `receiver` ties the callbacks to nothing.
// Answers arrive as plain text, control characters removed (answer_text.h):
// each delta non-empty, the deltas joining into the completion's text.
//
// The transport must outlive the client, and `mainContext` (the application
// object when null: the object whose thread runs the callbacks) the requests.
// A request waiting for its key or ID token continues on the key source's or
// the authentication client's thread when they arrive; one that arrives
// after the client was destroyed is dropped, so the key source and the
// authentication client may be destroyed before or after the client.
class ChatClient {
public:
    ChatClient(SettingsStore& settings, ApiKeySource& apiKeys, HttpTransport& transport,
               AuthClient* auth, ProviderEndpoints endpoints, QObject* mainContext = nullptr);
    // Waits for a request that is being handed over on another thread.
    ~ChatClient();
    ChatClient(const ChatClient&) = delete;
    ChatClient& operator=(const ChatClient&) = delete;

    // The hosted service answers unless OpenAI is the chosen provider.
    std::shared_ptr<ChatRequest> sendToOpenAI(const std::string& prompt,
                                              std::optional<int> maxTokens, bool stream,
                                              QObject* receiver, DeltaCallback onDelta,
                                              CompletionCallback completion);
    // A one-token request at launch, only while OpenAI is the chosen provider
    // and a key and a model are stored. Fire and forget.
    void warmupOpenAI();

    std::shared_ptr<ChatRequest> sendToQuillo(const std::string& prompt, bool stream,
                                              QObject* receiver, DeltaCallback onDelta,
                                              CompletionCallback completion);
    // The token text, or ("Auth", 1) when nobody is signed in, or the
    // keyring's error when the signed-in user could not be read from it: at
    // once without an authentication client, otherwise on its thread once
    // the stored user has been read.
    void fetchIDToken(std::function<void(const IDTokenResult&)> completion);

    void setAuthClient(AuthClient* auth) { auth_ = auth; }
    const ProviderEndpoints& endpoints() const { return endpoints_; }

private:
    // What an OpenAI request takes from the settings, read on the calling thread.
    struct OpenAISettings {
        std::string model;
        bool priority = true;
        std::string url;
        // A server of the user's own choosing ("settings.openAIBaseURL"):
        // it may need no key, and then gets no Authorization header.
        bool keyOptional = false;
    };

    struct Lifetime {
        std::mutex mutex;
        bool alive = true;
    };
    // `work` made to run only while this client exists; the client is not
    // destroyed while it runs.
    template <typename Work>
    auto whileAlive(Work work) const {
        return [lifetime = lifetime_, work = std::move(work)](auto&&... args) {
            std::lock_guard lock(lifetime->mutex);
            if (lifetime->alive) {
                work(std::forward<decltype(args)>(args)...);
            }
        };
    }

    bool openAISelected() const;
    OpenAISettings readOpenAISettings() const;
    void sendOpenAIRequest(const std::shared_ptr<PendingChat>& pending, const std::string& apiKey,
                           const std::string& keyringError, const OpenAISettings& openAI,
                           const std::string& prompt, std::optional<int> maxTokens, bool stream);
    void startQuillo(const std::shared_ptr<PendingChat>& pending, const std::string& prompt,
                     bool stream);
    static void fetchIDTokenOf(const std::shared_ptr<AuthUser>& user,
                               const std::string& keyringError,
                               std::function<void(const IDTokenResult&)> completion);
    void startQuilloRequest(const std::shared_ptr<PendingChat>& pending, const std::string& url,
                            const std::string& token, const std::string& prompt, bool stream);

    SettingsStore& settings_;
    ApiKeySource& apiKeys_;
    HttpTransport& transport_;
    AuthClient* auth_;
    ProviderEndpoints endpoints_;
    MainThreadPost post_;
    std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();
};

// The OpenAI chat-completions endpoint under `baseURL`: "/chat/completions"
// added to its path, its query kept, its fragment dropped; empty when no
// usable http(s) URL can be formed.
std::string openAIEndpoint(const std::string& baseURL);
// Whether `url` is an absolute http or https URL with a host.
bool isUsableHttpURL(const std::string& url);
// Whether a key or token may be sent to `url`: over https, or over plain http
// only to a loopback host (127.0.0.0/8, ::1, localhost), so it never crosses
// a network unencrypted.
bool mayCarryCredentials(const std::string& url);
