#pragma once

#include "providers/error_value.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Errors of JSON encoding and decoding: the code and description are the
// JSON library's.
inline constexpr const char* kJSONErrorDomain = "JSON";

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

    // Fails when "choices" is missing, an element has no "message", or a
    // value has the wrong type.
    static std::variant<ChatCompletionResponse, ErrorValue> decode(std::string_view body);

    // The first choice's content, or the empty text.
    std::string answer() const;
};
