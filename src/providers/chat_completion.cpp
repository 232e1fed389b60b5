/*
 * Converts chat-completion requests to JSON and responses from JSON with nlohmann::json, returning
 * every failure as an ErrorValue instead of letting an exception escape. Encoding keeps the
 * library's exception id and message, while decoding maps every library exception to one of two
 * fixed codes.
 */
#include "providers/chat_completion.h"

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Keeps the library's numeric exception id as the code, for example 316 when dump meets invalid
// UTF-8.
ErrorValue jsonError(const json::exception& e) {
    return ErrorValue{kJSONErrorDomain, e.id, e.what()};
}

}  // namespace

std::variant<std::string, ErrorValue> ChatCompletionRequest::encode() const {
    json object = json::object();
    object["model"] = model;
    json list = json::array();
    for (const Message& message : messages) {
        list.push_back(json{{"role", message.role}, {"content", message.content}});
    }
    object["messages"] = std::move(list);
    if (maxTokens) {
        object["max_tokens"] = *maxTokens;
    }
    if (stream) {
        object["stream"] = *stream;
    }
    if (serviceTier) {
        object["service_tier"] = *serviceTier;
    }
    // dump throws type_error on a string that is not valid UTF-8, because the default error
    // handler is strict.
    try {
        return object.dump();
    } catch (const json::exception& e) {
        return jsonError(e);
    }
}

std::variant<ChatCompletionResponse, ErrorValue> ChatCompletionResponse::decode(
    std::string_view body) {
    try {
        const json parsed = json::parse(body);
        ChatCompletionResponse response;
        // get_ref throws when "choices" is not an array, and at throws when "choices" or "message"
        // is missing; both end in the notChatCompletion branch.
        for (const json& element : parsed.at("choices").get_ref<const json::array_t&>()) {
            const json& message = element.at("message");
            if (!message.is_object()) {
                // On a non-object, find would just return end and yield no content; throwing here
                // makes it notChatCompletion instead.
                throw json::type_error::create(
                    302, "\"message\" must be an object, not " + std::string(message.type_name()),
                    &message);
            }
            Choice choice;
            const auto content = message.find("content");
            // A content that is not a string throws in get_ref and also ends as notChatCompletion.
            if (content != message.end() && !content->is_null()) {
                choice.message.content = content->get_ref<const std::string&>();
            }
            response.choices.push_back(std::move(choice));
        }
        return response;
    } catch (const json::parse_error&) {
        return ErrorValue{kJSONErrorDomain, json_error::notJSON, "The response is not JSON"};
    } catch (const json::exception&) {
        return ErrorValue{kJSONErrorDomain, json_error::notChatCompletion,
                          "The response is not a chat completion"};
    }
}

std::string ChatCompletionResponse::answer() const {
    if (choices.empty() || !choices.front().message.content) {
        return {};
    }
    return *choices.front().message.content;
}
