/*
 * Turns failures into the short texts a user sees. httpErrorDescription handles a response whose
 * status is not a success: an HTML or non-UTF-8 body becomes "HTTP <status>". Otherwise it takes
 * error.message from a JSON error body, or failing that the whole body. That text is redacted,
 * trimmed and cut to a bounded length. userFacingNetworkErrorText picks, for an ErrorValue, either
 * the bare description, a fixed phrase for known URL or JSON codes, or a prefixed description,
 * always after redacting remembered secrets.
 */
#include "providers/error_texts.h"

#include "providers/answer_text.h"
#include "providers/chat_completion.h"
#include "providers/event_lines.h"
#include "providers/http_transport.h"

#include "core/secret_text.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

namespace {

// Content type matching is case-insensitive, so "Text/HTML; charset=utf-8" counts; a body whose
// first non-blank character is '<' counts even without any content type.
bool isHtml(std::string_view body, std::string_view contentType) {
    std::string type(contentType);
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (type.find("html") != std::string::npos) {
        return true;
    }
    const std::string_view start = trimWhitespaceAndNewlines(body);
    return !start.empty() && start.front() == '<';
}

// error.message of the usual JSON error body, when there is one.
std::optional<std::string> jsonErrorMessage(std::string_view body) {
    // With exceptions off (third argument false) a body that is not JSON parses to a discarded
    // value, which is not an object, so it yields nothing instead of throwing.
    const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_object()) {
        return std::nullopt;
    }
    const auto error = parsed.find("error");
    if (error == parsed.end() || !error->is_object()) {
        return std::nullopt;
    }
    const auto message = error->find("message");
    if (message == error->end() || !message->is_string()) {
        return std::nullopt;
    }
    return message->get<std::string>();
}

// At most `count` characters of `text`, "…" marking a cut.
std::string shortened(const std::string& text, int count) {
    // Length is counted in UTF-16 units, not bytes: 300 Cyrillic letters (600 bytes) are still
    // within a count of 300.
    const QString whole = QString::fromStdString(text);
    if (whole.size() <= count) {
        return text;
    }
    qsizetype end = count;
    // Never split a surrogate pair.
    if (whole.at(end - 1).isHighSurrogate()) {
        --end;
    }
    return whole.left(end).toStdString() + "…";
}

}  // namespace

std::string redactSecrets(std::string text, const std::vector<std::string>& secrets) {
    return redactSecretsIn(std::move(text), secrets);
}

std::string httpErrorDescription(long status, std::string_view body, std::string_view contentType,
                                 const std::vector<std::string>& secrets) {
    const std::string fallback = "HTTP " + std::to_string(status);
    // Both checks run on the raw body, before any JSON is looked at.
    if (!isValidUtf8(body) || isHtml(body, contentType)) {
        return fallback;
    }
    // A JSON body with no usable error.message is shown as it stands.
    std::string text = jsonErrorMessage(body).value_or(std::string(body));
    // Redaction comes before trimming and shortening, so the length limit applies to the redacted
    // text.
    text = std::string(trimWhitespaceAndNewlines(redactSecrets(std::move(text), secrets)));
    // A body of only white space, or a message that is empty once trimmed, gives the "HTTP
    // <status>" fallback.
    return text.empty() ? fallback : shortened(text, kMaxErrorTextCharacters);
}

namespace {

// The fixed phrase for `error`, or nothing when its description is shown.
std::optional<std::string> fixedPhrase(const ErrorValue& error) {
    // JSON-domain codes other than these two show their own description.
    if (error.domain == kJSONErrorDomain) {
        switch (error.code) {
            case json_error::notJSON:
                return "Ответ сервера не в формате JSON";
            case json_error::notChatCompletion:
                return "Ответ сервера в незнакомом формате";
            default:
                return std::nullopt;
        }
    }
    // Every domain other than JSON and URL loading falls through to the description.
    if (error.domain != kURLErrorDomain) {
        return std::nullopt;
    }
    switch (error.code) {
        case url_error::notConnectedToInternet:
        case url_error::networkConnectionLost:
            return "Нет интернета";
        case url_error::serverClosedConnection:
            return "Сервер на этом компьютере закрыл соединение";
        case url_error::cannotFindHost:
        case url_error::cannotConnectToHost:
        case url_error::dnsLookupFailed:
        case url_error::timedOut:
            return "Сервер недоступен";
        case url_error::deadlineExceeded:
            return "Сервер отвечает слишком долго";
        case url_error::dataLengthExceedsMaximum:
            return "Ответ сервера слишком большой";
        case url_error::insecureConnection:
            return "Ключ не отправлен: адрес сервера без шифрования (http)";
        default:
            return std::nullopt;
    }
}

}  // namespace

// The order matters: keyring and credential errors are shown without the "Ошибка сервера" prefix
// even if their codes would match a fixed phrase.
std::string userFacingNetworkErrorText(const ErrorValue& error) {
    // Whatever made the description, a key or token in use is not pasted.
    const std::string description = redactRememberedSecrets(error.description);
    if (error.domain == kKeyringErrorDomain || error.domain == kCredentialErrorDomain) {
        return plainAnswerText(description);
    }
    // A fixed phrase replaces the description entirely, so nothing of the server's text reaches
    // the user for these codes.
    if (std::optional<std::string> phrase = fixedPhrase(error)) {
        return *phrase;
    }
    // The description may be the server's own text: it is pasted like an answer.
    return plainAnswerText("Ошибка сервера: " + description);
}
