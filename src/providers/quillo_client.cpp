// The hosted service: a JSON body {"input": prompt}, the signed-in user's ID
// token as bearer, a plain text or event-stream answer, a log line per step.
#include "core/log.h"
#include "core/secret_text.h"
#include "core/settings_keys.h"
#include "providers/chat_client.h"
#include "providers/chat_completion.h"
#include "providers/error_texts.h"
#include "providers/pending_chat.h"

#include <nlohmann/json.hpp>

namespace {

// Renders the stream flag as the word shown in the start log line.
std::string boolText(bool value) {
    return value ? "true" : "false";
}

// Steps of a finished non-streamed request, on the network thread.
void completeQuilloRequest(const HttpResponse& response, PendingChat& pending,
                           const std::string& token) {
    // Every outcome goes through PendingChat::complete, which counts only its first call and
    // cleans a failure's description of the request's secrets before it is queued for the main
    // thread.
    auto completion = [&pending](ChatResult result) { pending.complete(std::move(result)); };
    // The checks run in a fixed order (transport error, missing body, status, encoding), and the
    // first one that fails ends the request, so each later check may assume the earlier ones
    // passed.
    if (response.error) {
        logError("QuilloAI ошибка сети: " + response.error->description);
        completion(ChatResult::failure(*response.error));
        return;
    }
    if (!response.body) {
        logError("QuilloAI ошибка: пустой ответ");
        // Code 2 in the QuilloAI domain marks a missing body, apart from code 1 for an unusable
        // URL and code 3 for undecodable text.
        completion(ChatResult::failure(ErrorValue{"QuilloAI", 2, "Empty response"}));
        return;
    }
    const std::string& body = *response.body;
    const bool validText = isValidUtf8(body);
    // An error status is reported whatever its bytes are: httpErrorDescription gets the body, its
    // content type and the token, so the token cannot appear in the message.
    if (!isSuccessStatus(response.status)) {
        logError("QuilloAI ошибка сервера: статус=" + std::to_string(response.status));
        completion(ChatResult::failure(ErrorValue{
            "HTTP", response.status,
            httpErrorDescription(response.status, body, response.contentType, {token})}));
        return;
    }
    // A successful status whose body is not valid UTF-8 fails instead of reaching the callbacks;
    // only the body's size is logged, never its bytes.
    if (!validText) {
        logError("QuilloAI ошибка: неверная кодировка ответа, байт=" + std::to_string(body.size()));
        completion(ChatResult::failure(ErrorValue{"QuilloAI", 3, "Invalid response"}));
        return;
    }
    log("QuilloAI: статус ответа=" + std::to_string(response.status) +
        ", байт=" + std::to_string(body.size()));
    // The whole body is the answer; PendingChat hands it on as plain text in the completion.
    completion(ChatResult::success(body));
}

}  // namespace

// The request object is built first and is returned even when starting fails at once; that failure
// then arrives through the completion, never as a null return.
std::shared_ptr<ChatRequest> ChatClient::sendToQuillo(const std::string& prompt, bool stream,
                                                      QObject* receiver, DeltaCallback onDelta,
                                                      CompletionCallback completion) {
    auto pending = PendingChat::create(receiver, post_, std::move(onDelta), std::move(completion));
    startQuillo(pending, prompt, stream);
    return pending;
}

void ChatClient::startQuillo(const std::shared_ptr<PendingChat>& pending, const std::string& prompt,
                             bool stream) {
    // Any region other than "helsinki", including an empty or unknown setting, selects the Madrid
    // endpoint.
    const std::string region = settings::read(settings_, settings::quilloRegion);
    const std::string& url =
        region == "helsinki" ? endpoints_.quilloHelsinkiURL : endpoints_.quilloMadridURL;
    // Only the first ten characters of the prompt reach the log, and they pass through
    // privateValue.
    log("QuilloAI: старт регион=" + region + " поток=" + boolText(stream) + " ввод=\"" +
        privateValue(firstCharacters(prompt, 10)) + "\"");
    // An origin missing from the deployment data is never guessed.
    if (!isUsableHttpURL(url)) {
        logError("QuilloAI ошибка: неверный URL");
        pending->complete(ChatResult::failure(ErrorValue{"QuilloAI", 1, "Invalid URL"}));
        return;
    }
    // The ID token crosses a network only encrypted: it is not even fetched.
    if (!mayCarryCredentials(url)) {
        logError(
            "QuilloAI ошибка: адрес без шифрования (http) не на этом компьютере, токен не "
            "отправлен");
        pending->complete(ChatResult::failure(
            ErrorValue{kURLErrorDomain, url_error::insecureConnection,
                       "The token is sent over plain HTTP only to this computer"}));
        return;
    }
    // The token arrives later, so the callback keeps the request and copies of the URL, prompt and
    // flag; a token error ends the request with that error unchanged.
    fetchIDToken(whileAlive([this, pending, url, prompt, stream](const IDTokenResult& result) {
        if (const auto* error = std::get_if<ErrorValue>(&result)) {
            pending->complete(ChatResult::failure(*error));
            return;
        }
        startQuilloRequest(pending, url, std::get<std::string>(result), prompt, stream);
    }));
}

void ChatClient::startQuilloRequest(const std::shared_ptr<PendingChat>& pending,
                                    const std::string& url, const std::string& token,
                                    const std::string& prompt, bool stream) {
    // A token from the server is checked like a key: it must not add a header.
    if (!isPrintableAscii(token)) {
        logError("QuilloAI ошибка: токен входа содержит недопустимые символы, запрос не отправлен");
        pending->complete(ChatResult::failure(
            ErrorValue{kCredentialErrorDomain, credential_error::invalidIDToken,
                       "Токен входа, выданный сервером, содержит недопустимые символы, запрос не "
                       "отправлен. Выйдите из аккаунта и войдите снова"}));
        return;
    }
    // Both the client and the request learn the token before anything is built or sent, so any
    // failure text PendingChat produces from here on has the token removed.
    rememberSecret("quillo.idToken", token);
    pending->addSecret(token);
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
    try {
        // Encoding can throw, for instance on a prompt that is not valid UTF-8; the exception's id
        // and message become a failure in the JSON domain.
        request.body = nlohmann::json{{"input", prompt}}.dump();
    } catch (const nlohmann::json::exception& e) {
        logError(std::string("QuilloAI ошибка: не удалось закодировать тело запроса: ") + e.what());
        pending->complete(ChatResult::failure(ErrorValue{kJSONErrorDomain, e.id, e.what()}));
        return;
    }
    // Cancelled while the token was on its way: nothing is sent.
    if (pending->cancelled()) {
        return;
    }
    if (stream) {
        // The delegate hands its deltas and completion straight to the request, which posts them.
        auto delegate = std::make_shared<QuilloStreamDelegate>(
            pending->deltaHandler(), pending->completionHandler(), url,
            [](std::function<void()> work) { work(); });
        // The delegate gets the token as well, because it builds its own HTTP error texts when the
        // stream ends.
        delegate->addSecret(token);
        // attach lets cancel() stop the transfer; a cancel that lands between the check above and
        // this call stops the task as soon as it is attached.
        pending->attach(transport_.stream(std::move(request), std::move(delegate)));
        return;
    }
    // The captured shared pointer keeps the request alive until the response callback has run.
    pending->attach(transport_.send(std::move(request), [pending, token](const HttpResponse& r) {
        completeQuilloRequest(r, *pending, token);
    }));
}

void ChatClient::fetchIDToken(std::function<void(const IDTokenResult&)> completion) {
    // With no auth service the request fails with the same error as a missing user.
    if (auth_ == nullptr) {
        completion(ErrorValue{"Auth", 1, "User not signed in"});
        return;
    }
    // The user restored from the keyring may still be on its way: it is waited for.
    auth_->withCurrentUser([completion = std::move(completion)](std::shared_ptr<AuthUser> user,
                                                                const std::string& keyringError) {
        fetchIDTokenOf(user, keyringError, completion);
    });
}

void ChatClient::fetchIDTokenOf(const std::shared_ptr<AuthUser>& user,
                                const std::string& keyringError,
                                std::function<void(const IDTokenResult&)> completion) {
    if (!user) {
        // A keyring that could not be read is not a user who never signed in.
        completion(keyringError.empty() ? ErrorValue{"Auth", 1, "User not signed in"}
                                        : ErrorValue{kKeyringErrorDomain, 1,
                                                     "Связка ключей недоступна: " + keyringError});
        return;
    }
    // A missing or empty token counts as a failure, so the request path never sends a bare "Bearer
    // " header.
    user->getIDToken(false, [completion = std::move(completion)](std::optional<std::string> token,
                                                                 std::optional<ErrorValue> error) {
        if (error) {
            completion(*error);
        } else if (!token || token->empty()) {
            completion(ErrorValue{"Auth", 2, "ID token is empty"});
        } else {
            completion(*token);
        }
    });
}
