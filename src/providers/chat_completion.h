#pragma once

#include "providers/error_value.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Errors of JSON encoding and decoding. Encoding: the code and description
// are the JSON library's. Decoding a response: one of json_error's codes and
// a description of our own; the library's message, which quotes the body,
// never becomes the user's text.
inline constexpr const char* kJSONErrorDomain = "JSON";

namespace json_error {
// The body of a successful response is not JSON at all (an HTML page, plain text, nothing).
inline constexpr long notJSON = 1;
// The body is JSON, but not a chat completion: "choices" missing, a value of the wrong type.
inline constexpr long notChatCompletion = 2;
}  // namespace json_error

// The body of an OpenAI chat-completion request. Absent fields are left out
// of the JSON object, never written as null.
struct ChatCompletionRequest {
    struct Message {
        std::string role;
        std::string content;
    };

    std::string model;
    std::vector<Message> messages;
    std::optional<int> maxTokens;
    std::optional<bool> stream;
    std::optional<std::string> serviceTier;

    // The UTF-8 JSON text, or the encoding error (a text that is not valid UTF-8).
    std::variant<std::string, ErrorValue> encode() const;
};

// The members of a non-streamed chat-completion response that are read.
struct ChatCompletionResponse {
    struct Choice {
        struct Message {
            std::optional<std::string> content;  // missing or null: absent
        };
        Message message;
    };

    std::vector<Choice> choices;

    // Fails with json_error::notJSON when the body is not JSON, and with
    // json_error::notChatCompletion when "choices" is missing, an element has
    // no "message", or a value has the wrong type.
    static std::variant<ChatCompletionResponse, ErrorValue> decode(std::string_view body);

    // The first choice's content, or the empty text.
    std::string answer() const;
};
