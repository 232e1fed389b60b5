#pragma once

#include <string>
#include <utility>
#include <variant>

// A failure as the user finally sees it: a domain word, a code and a
// description. Domains: "OpenAI", "QuilloAI", "Auth", "HTTP", the URL-loading
// domain of the transport (kURLErrorDomain) and the JSON domain.
struct ErrorValue {
    std::string domain;
    long code = 0;
    std::string description;
    bool operator==(const ErrorValue&) const = default;
};

// Transport failures: the codes of the URL-loading system.
inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";

// Either the answer text or an error.
class ChatResult {
public:
    static ChatResult success(std::string text) { return ChatResult(std::move(text)); }
    static ChatResult failure(ErrorValue error) { return ChatResult(std::move(error)); }

    bool ok() const { return std::holds_alternative<std::string>(value_); }
    const std::string& text() const { return std::get<std::string>(value_); }
    const ErrorValue& error() const { return std::get<ErrorValue>(value_); }

private:
    explicit ChatResult(std::string text) : value_(std::move(text)) {}
    explicit ChatResult(ErrorValue error) : value_(std::move(error)) {}
    std::variant<std::string, ErrorValue> value_;
};
