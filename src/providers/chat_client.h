#pragma once

#include "providers/auth_client.h"
#include "providers/error_value.h"
#include "providers/http_transport.h"
#include "providers/stream_delegates.h"

#include <functional>
#include <optional>
#include <string>
#include <variant>

class ApiKeyStore;
class DeploymentConfig;
class QObject;
class SettingsStore;

// Where requests go. The hosted service's origins are deployment data: an
// empty one makes its requests fail with "Invalid URL".
struct ProviderEndpoints {
    // Requests go to <openAIBaseURL>/chat/completions.
    std::string openAIBaseURL = "https://api.openai.com/v1";
    std::string quilloMadridURL;
    std::string quilloHelsinkiURL;

    // OPENAI_BASE_URL when set, and the region origins of `config`.
    static ProviderEndpoints fromDeployment(const DeploymentConfig& config);
};

// The ID token of the signed-in user, or why there is none.
using IDTokenResult = std::variant<std::string, ErrorValue>;

// The one entry for a chat completion, whichever provider answers: OpenAI
// with the user's key, or the hosted service with the signed-in user's ID
// token. Settings are read afresh at every call.
//
// Threads: errors found before anything is sent complete synchronously,
// before the call returns. A non-streamed result completes on the network
// thread (the caller moves to the main thread itself). Streamed deltas and
// completions arrive on the main thread, in order; a streamed request ended
// by its end marker completes twice (success, then the cancellation error),
// and callers act on the first completion only. The client, its transport
// and its authentication client must outlive the requests they started.
class ChatClient {
public:
    ChatClient(SettingsStore& settings, ApiKeyStore& apiKeys, HttpTransport& transport,
               AuthClient* auth, ProviderEndpoints endpoints, QObject* mainContext = nullptr);

    void sendToOpenAI(const std::string& prompt, std::optional<int> maxTokens, bool stream,
                      DeltaCallback onDelta, CompletionCallback completion);
    // A one-token request at launch, only while OpenAI is the chosen provider.
    void warmupOpenAI();

    void sendToQuillo(const std::string& prompt, bool stream, DeltaCallback onDelta,
                      CompletionCallback completion);
    // The token text, or ("Auth", 1) at once when nobody is signed in.
    void fetchIDToken(std::function<void(const IDTokenResult&)> completion);

    void setAuthClient(AuthClient* auth) { auth_ = auth; }
    const ProviderEndpoints& endpoints() const { return endpoints_; }

private:
    bool openAISelected() const;
    void sendOpenAIRequest(const std::string& prompt, std::optional<int> maxTokens, bool stream,
                           DeltaCallback onDelta, CompletionCallback completion);
    void startQuilloRequest(const std::string& url, const std::string& token,
                            const std::string& prompt, bool stream, DeltaCallback onDelta,
                            CompletionCallback completion);

    SettingsStore& settings_;
    ApiKeyStore& apiKeys_;
    HttpTransport& transport_;
    AuthClient* auth_;
    ProviderEndpoints endpoints_;
    MainThreadPost post_;
};

// The OpenAI chat-completions endpoint under `baseURL`; empty when no usable
// http(s) URL can be formed.
std::string openAIEndpoint(const std::string& baseURL);
// Whether `url` is an absolute http or https URL with a host.
bool isUsableHttpURL(const std::string& url);
