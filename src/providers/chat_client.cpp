#include "providers/chat_client.h"

#include "core/deployment_config.h"
#include "core/settings_keys.h"
#include "providers/chat_completion.h"
#include "providers/pending_chat.h"

#include <QString>
#include <curl/curl.h>

#include <cstdlib>

namespace {

std::string httpErrorText(const std::string& body, long status) {
    return isValidUtf8(body) ? body : "HTTP " + std::to_string(status);
}

// Steps of a finished non-streamed OpenAI request, on the network thread.
void completeOpenAIRequest(const HttpResponse& response, PendingChat& pending) {
    auto completion = [&pending](ChatResult result) { pending.complete(std::move(result)); };
    if (response.error) {
        completion(ChatResult::failure(*response.error));
        return;
    }
    if (!response.body) {
        completion(ChatResult::failure(ErrorValue{"OpenAI", 4, "Empty response"}));
        return;
    }
    if (response.status > 399) {
        completion(ChatResult::failure(
            ErrorValue{"HTTP", response.status, httpErrorText(*response.body, response.status)}));
        return;
    }
    auto decoded = ChatCompletionResponse::decode(*response.body);
    if (const auto* error = std::get_if<ErrorValue>(&decoded)) {
        completion(ChatResult::failure(*error));
        return;
    }
    completion(ChatResult::success(std::get<ChatCompletionResponse>(decoded).answer()));
}

}  // namespace

ProviderEndpoints ProviderEndpoints::fromDeployment(const DeploymentConfig& config) {
    ProviderEndpoints endpoints;
    if (const char* base = std::getenv("OPENAI_BASE_URL"); base != nullptr && *base) {
        endpoints.openAIBaseURL = base;
    }
    endpoints.quilloMadridURL = config.value(DeploymentConfig::quilloMadridURL);
    endpoints.quilloHelsinkiURL = config.value(DeploymentConfig::quilloHelsinkiURL);
    return endpoints;
}

bool isUsableHttpURL(const std::string& url) {
    CURLU* parsed = curl_url();
    if (parsed == nullptr) {
        return false;
    }
    bool usable = false;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            const std::string s(scheme);
            usable = (s == "http" || s == "https") && *host != '\0';
        }
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(parsed);
    return usable;
}

std::string openAIEndpoint(const std::string& baseURL) {
    std::string base = baseURL;
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    std::string url = base + "/chat/completions";
    return isUsableHttpURL(url) ? url : std::string();
}

ChatClient::ChatClient(SettingsStore& settings, ApiKeySource& apiKeys, HttpTransport& transport,
                       AuthClient* auth, ProviderEndpoints endpoints, QObject* mainContext)
    : settings_(settings),
      apiKeys_(apiKeys),
      transport_(transport),
      auth_(auth),
      endpoints_(std::move(endpoints)),
      post_(postToMainThread(mainContext)) {}

ChatClient::~ChatClient() {
    std::lock_guard lock(lifetime_->mutex);
    lifetime_->alive = false;
}

bool ChatClient::openAISelected() const {
    // Only a stored "false" selects OpenAI; nothing stored means the hosted service.
    return settings_.contains(settings::quilloEnabled.name) &&
           !settings::read(settings_, settings::quilloEnabled);
}

ChatClient::OpenAISettings ChatClient::readOpenAISettings() const {
    std::string chosen = QString::fromStdString(settings::read(settings_, settings::openAIBaseURL))
                             .trimmed()
                             .toStdString();
    while (!chosen.empty() && chosen.back() == '/') {
        chosen.pop_back();
    }
    const bool ownServer = !chosen.empty() && chosen != kOpenAIBaseURL;
    return OpenAISettings{settings::read(settings_, settings::model),
                          settings::read(settings_, settings::priority),
                          openAIEndpoint(chosen.empty() ? endpoints_.openAIBaseURL : chosen),
                          ownServer};
}

std::shared_ptr<ChatRequest> ChatClient::sendToOpenAI(const std::string& prompt,
                                                      std::optional<int> maxTokens, bool stream,
                                                      QObject* receiver, DeltaCallback onDelta,
                                                      CompletionCallback completion) {
    auto pending = PendingChat::create(receiver, post_, std::move(onDelta), std::move(completion));
    if (!openAISelected()) {
        startQuillo(pending, prompt, stream);
        return pending;
    }
    // The key may arrive later, on the key source's thread: the settings are read now.
    apiKeys_.withAPIKey(whileAlive([this, pending, openAI = readOpenAISettings(), prompt, maxTokens,
                                    stream](const std::string& apiKey) {
        sendOpenAIRequest(pending, apiKey, openAI, prompt, maxTokens, stream);
    }));
    return pending;
}

void ChatClient::sendOpenAIRequest(const std::shared_ptr<PendingChat>& pending,
                                   const std::string& apiKey, const OpenAISettings& openAI,
                                   const std::string& prompt, std::optional<int> maxTokens,
                                   bool stream) {
    if (apiKey.empty() && !openAI.keyOptional) {
        pending->complete(ChatResult::failure(ErrorValue{"OpenAI", 1, "API key is empty"}));
        return;
    }
    if (openAI.model.empty()) {
        pending->complete(ChatResult::failure(ErrorValue{"OpenAI", 2, "Model is empty"}));
        return;
    }
    if (openAI.url.empty()) {
        pending->complete(ChatResult::failure(ErrorValue{"OpenAI", 3, "Invalid URL"}));
        return;
    }

    ChatCompletionRequest body;
    body.model = openAI.model;
    body.messages.push_back({"user", prompt});
    body.maxTokens = maxTokens;
    if (stream) {
        body.stream = true;
    }
    if (openAI.priority) {
        body.serviceTier = "priority";
    }
    auto encoded = body.encode();
    if (const auto* error = std::get_if<ErrorValue>(&encoded)) {
        pending->complete(ChatResult::failure(*error));
        return;
    }
    if (pending->cancelled()) {
        return;
    }

    HttpRequest request;
    request.method = "POST";
    request.url = openAI.url;
    request.headers = {{"Content-Type", "application/json"}};
    if (!apiKey.empty()) {
        request.headers.emplace_back("Authorization", "Bearer " + apiKey);
    }
    request.body = std::move(std::get<std::string>(encoded));

    if (stream) {
        // The delegate hands its deltas and completion straight to the request, which posts them.
        auto delegate = std::make_shared<ChatCompletionStreamDelegate>(
            pending->deltaHandler(), pending->completionHandler(),
            [](std::function<void()> work) { work(); });
        pending->attach(transport_.stream(std::move(request), std::move(delegate)));
        return;
    }
    pending->attach(transport_.send(std::move(request), [pending](const HttpResponse& r) {
        completeOpenAIRequest(r, *pending);
    }));
}

void ChatClient::warmupOpenAI() {
    if (!openAISelected()) {
        return;
    }
    OpenAISettings openAI = readOpenAISettings();
    if (openAI.model.empty()) {
        return;
    }
    apiKeys_.withAPIKey(whileAlive([this, openAI = std::move(openAI)](const std::string& apiKey) {
        if (apiKey.empty() && !openAI.keyOptional) {
            return;
        }
        sendOpenAIRequest(PendingChat::create(nullptr, post_, nullptr, nullptr), apiKey, openAI,
                          "ping", 1, false);
    }));
}
