/*
 * Routes a chat completion either to OpenAI or to the hosted service, and for OpenAI turns the
 * settings and a key into one HTTP request. sendToOpenAI creates the PendingChat that carries the
 * callbacks, secrets and transfer, and reads the settings on the calling thread. It then waits for
 * the key through whileAlive, so a key that arrives after the client is gone is dropped.
 * sendOpenAIRequest checks the key, model, URL and credential rules in that order and fails the
 * chat at the first problem; otherwise it encodes the body and hands it to the transport, streamed
 * or as one send. Helpers built on libcurl's URL API derive the endpoint and decide whether a key
 * may travel to it.
 */
#include "providers/chat_client.h"

#include "core/deployment_config.h"
#include "core/log.h"
#include "core/secret_text.h"
#include "core/settings_keys.h"
#include "providers/chat_completion.h"
#include "providers/error_texts.h"
#include "providers/pending_chat.h"

#include <curl/curl.h>
#include <QString>

#include <cstdlib>
#include <memory>

namespace {

// The user-facing text for a key that fails the printable-ASCII check; a separate log line is
// written alongside it.
constexpr const char* kInvalidAPIKeyText =
    "Ключ API содержит недопустимые символы (перевод строки, управляющие символы или буквы не "
    "из латиницы), запрос не отправлен. Вставьте ключ в настройках заново";

// Frees a handle from curl_url() when the unique_ptr goes away, so every early return below
// releases it.
struct CurlUrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

// `url` parsed, when it is an absolute http or https URL with a host.
CurlUrl parseHttpURL(const std::string& url) {
    // Flags 0 mean no scheme is guessed, so "example.com" without a scheme is rejected here; a
    // null handle from curl_url() is refused the same way.
    CurlUrl parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return nullptr;
    }
    // curl_url_get allocates both strings; they are freed below whether or not the checks passed,
    // and curl_free accepts the null left by a failed get.
    char* scheme = nullptr;
    char* host = nullptr;
    bool usable = false;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        const std::string s(scheme);
        usable = (s == "http" || s == "https") && *host != '\0';
    }
    curl_free(scheme);
    curl_free(host);
    // std::move is needed because a conditional expression would otherwise try to copy the
    // unique_ptr.
    return usable ? std::move(parsed) : nullptr;
}

// A part that is absent (no query, no fragment) or a failed get gives the empty text, so callers
// cannot tell absent from empty.
std::string urlPart(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) {
        return {};
    }
    std::string value(text);
    curl_free(text);
    return value;
}

// Steps of a finished non-streamed OpenAI request, on the network thread.
void completeOpenAIRequest(const HttpResponse& response, PendingChat& pending,
                           const std::string& apiKey) {
    // Each path below calls complete exactly once, checking in order: transport error, missing
    // body, HTTP status, then JSON decoding.
    auto completion = [&pending](ChatResult result) { pending.complete(std::move(result)); };
    if (response.error) {
        completion(ChatResult::failure(*response.error));
        return;
    }
    // A response without a body that the transport did not report as an error becomes OpenAI error
    // 4.
    if (!response.body) {
        completion(ChatResult::failure(ErrorValue{"OpenAI", 4, "Empty response"}));
        return;
    }
    if (!isSuccessStatus(response.status)) {
        completion(
            ChatResult::failure(ErrorValue{"HTTP", response.status,
                                           httpErrorDescription(response.status, *response.body,
                                                                response.contentType, {apiKey})}));
        return;
    }
    auto decoded = ChatCompletionResponse::decode(*response.body);
    if (const auto* error = std::get_if<ErrorValue>(&decoded)) {
        completion(ChatResult::failure(*error));
        return;
    }
    // A success whose first choice has no content completes with the empty text, not with an
    // error.
    completion(ChatResult::success(std::get<ChatCompletionResponse>(decoded).answer()));
}

}  // namespace

// The environment variable replaces the default only when it is set and non-empty; an address
// stored in the settings still wins over both in readOpenAISettings.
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
    return parseHttpURL(url) != nullptr;
}

std::string openAIEndpoint(const std::string& baseURL) {
    const CurlUrl url = parseHttpURL(baseURL);
    if (!url) {
        return {};
    }
    std::string path = urlPart(url.get(), CURLUPART_PATH);
    while (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    path += "/chat/completions";
    // Setting the fragment to null removes it; if either set fails, the empty text results, which
    // sendOpenAIRequest reports as "Invalid URL".
    if (curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
        return {};
    }
    return urlPart(url.get(), CURLUPART_URL);
}

// A URL that does not parse as absolute http(s) never qualifies, whatever its host.
bool mayCarryCredentials(const std::string& url) {
    const CurlUrl parsed = parseHttpURL(url);
    if (!parsed) {
        return false;
    }
    const std::string scheme = urlPart(parsed.get(), CURLUPART_SCHEME);
    return scheme == "https" || isLoopbackHost(urlPart(parsed.get(), CURLUPART_HOST));
}

// post_ is built once from mainContext; every PendingChat shares it to bring callbacks to that
// object's thread.
ChatClient::ChatClient(SettingsStore& settings, ApiKeySource& apiKeys, HttpTransport& transport,
                       AuthClient* auth, ProviderEndpoints endpoints, QObject* mainContext)
    : settings_(settings),
      apiKeys_(apiKeys),
      transport_(transport),
      auth_(auth),
      endpoints_(std::move(endpoints)),
      post_(postToMainThread(mainContext)) {}

// Taking the mutex waits for any whileAlive callback already running on another thread; callbacks
// that arrive later see alive cleared and do nothing, while lifetime_ lives on in their shared_ptr
// copies.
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
    return OpenAISettings{
        settings::read(settings_, settings::model), settings::read(settings_, settings::priority),
        openAIEndpoint(chosen.empty() ? endpoints_.openAIBaseURL : chosen), ownServer};
}

// Both branches return the PendingChat at once, so the caller can cancel it while the key is still
// being read.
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
    apiKeys_.withAPIKeyOrError(
        whileAlive([this, pending, openAI = readOpenAISettings(), prompt, maxTokens, stream](
                       const std::string& apiKey, const std::string& keyringError) {
            // Runs on whichever thread the key source calls back on; errors completed from here
            // still reach the main thread through the pending chat.
            sendOpenAIRequest(pending, trimmedSecret(apiKey), keyringError, openAI, prompt,
                              maxTokens, stream);
        }));
    return pending;
}

void ChatClient::sendOpenAIRequest(const std::shared_ptr<PendingChat>& pending,
                                   const std::string& apiKey, const std::string& keyringError,
                                   const OpenAISettings& openAI, const std::string& prompt,
                                   std::optional<int> maxTokens, bool stream) {
    // For an own server an empty key skips this check, and later the Authorization header.
    if (apiKey.empty() && !openAI.keyOptional) {
        // A keyring that could not be read is not a key that is missing.
        pending->complete(ChatResult::failure(
            keyringError.empty()
                ? ErrorValue{"OpenAI", 1, "API key is empty"}
                : ErrorValue{kKeyringErrorDomain, 1, "Связка ключей недоступна: " + keyringError}));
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
    // Without this check, a key holding a line feed would go straight into the Authorization
    // header built below.
    if (!isPrintableAscii(apiKey)) {
        logError("OpenAI ошибка: ключ API содержит недопустимые символы, запрос не отправлен");
        pending->complete(ChatResult::failure(ErrorValue{
            kCredentialErrorDomain, credential_error::invalidAPIKey, kInvalidAPIKeyText}));
        return;
    }
    // Only a non-empty key is guarded: a keyless request to an own plain-http server on another
    // host is still sent.
    if (!apiKey.empty() && !mayCarryCredentials(openAI.url)) {
        logError(
            "OpenAI ошибка: адрес без шифрования (http) не на этом компьютере, ключ не отправлен");
        pending->complete(ChatResult::failure(
            ErrorValue{kURLErrorDomain, url_error::insecureConnection,
                       "The key is sent over plain HTTP only to this computer"}));
        return;
    }

    ChatCompletionRequest body;
    body.model = openAI.model;
    body.messages.push_back({"user", prompt});
    body.maxTokens = maxTokens;
    // When not streaming, stream stays unset rather than false, so the JSON has no "stream"
    // member.
    if (stream) {
        body.stream = true;
    }
    // Without priority, service_tier is left out of the body entirely.
    if (openAI.priority) {
        body.serviceTier = "priority";
    }
    auto encoded = body.encode();
    if (const auto* error = std::get_if<ErrorValue>(&encoded)) {
        pending->complete(ChatResult::failure(*error));
        return;
    }
    // A cancel made while the key was awaited ends here with no completion, as ChatRequest
    // promises.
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
    // Both registrations happen before the transport is called, so they are in place for any
    // callback of the transfer.
    request.carriesCredentials = !apiKey.empty();
    rememberSecret("openai.apiKey", apiKey);
    pending->addSecret(apiKey);

    if (stream) {
        // The delegate hands its deltas and completion straight to the request, which posts them.
        auto delegate = std::make_shared<ChatCompletionStreamDelegate>(
            pending->deltaHandler(), pending->completionHandler(),
            [](std::function<void()> work) { work(); });
        delegate->addSecret(apiKey);
        pending->attach(transport_.stream(std::move(request), std::move(delegate)));
        return;
    }
    // The lambda holds pending by shared_ptr, so the chat outlives the transfer even when the
    // caller drops its handle; the key is copied for the error description.
    pending->attach(transport_.send(std::move(request), [pending, apiKey](const HttpResponse& r) {
        completeOpenAIRequest(r, *pending, apiKey);
    }));
}

// Sends nothing unless OpenAI is chosen, a model is stored, and a key exists or an own server is
// set.
void ChatClient::warmupOpenAI() {
    if (!openAISelected()) {
        return;
    }
    OpenAISettings openAI = readOpenAISettings();
    if (openAI.model.empty()) {
        return;
    }
    // withAPIKey, not withAPIKeyOrError: a keyring failure looks like a missing key, and the
    // warmup is skipped.
    apiKeys_.withAPIKey(whileAlive([this, openAI = std::move(openAI)](const std::string& stored) {
        const std::string apiKey = trimmedSecret(stored);
        if (apiKey.empty() && !openAI.keyOptional) {
            return;
        }
        // The pending chat has no receiver and no callbacks, so the result of this one-token
        // "ping" goes nowhere.
        sendOpenAIRequest(PendingChat::create(nullptr, post_, nullptr, nullptr), apiKey, {}, openAI,
                          "ping", 1, false);
    }));
}
