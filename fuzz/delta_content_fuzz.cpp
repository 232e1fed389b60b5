// The one-pass reader of OpenAI delta events against a JSON parser: for any
// payload it finds choices[0].delta.content exactly when the parsed document
// has it, and the same text.
#include "providers/event_lines.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

// The same reading on a parsed document.
std::optional<std::string> referenceContent(std::string_view payload) {
    // The parser reads a NUL byte as the end of the input; a JSON text has none.
    if (payload.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(payload);
    } catch (const nlohmann::json::out_of_range&) {
        // A number beyond the range of a double: the grammar allows it, the
        // parser refuses it. The payload decides nothing.
        throw;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    if (!parsed.is_object()) {
        return std::nullopt;
    }
    const auto choices = parsed.find("choices");
    if (choices == parsed.end() || !choices->is_array() || choices->empty()) {
        return std::nullopt;
    }
    for (const auto& choice : *choices) {
        if (!choice.is_object()) {
            return std::nullopt;
        }
    }
    const auto delta = (*choices)[0].find("delta");
    if (delta == (*choices)[0].end() || !delta->is_object()) {
        return std::nullopt;
    }
    const auto content = delta->find("content");
    if (content == delta->end() || !content->is_string()) {
        return std::nullopt;
    }
    return content->get<std::string>();
}

std::string shown(const std::optional<std::string>& text) {
    return text ? "\"" + *text + "\"" : "(none)";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    std::optional<std::string> expected;
    try {
        expected = referenceContent(payload);
    } catch (const nlohmann::json::out_of_range&) {
        return 0;
    }
    const std::optional<std::string> actual = parseDeltaContent(payload);
    if (actual != expected) {
        std::fprintf(stderr,
                     "parseDeltaContent disagrees with the JSON parser\n"
                     "  expected: %s\n  actual:   %s\n",
                     shown(expected).c_str(), shown(actual).c_str());
        std::abort();
    }
    return 0;
}
