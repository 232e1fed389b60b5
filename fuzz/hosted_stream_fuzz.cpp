// The hosted service's stream (plain text chunks, or event lines whose
// payloads carry the answer): the answer is the same however the body is
// chunked, and an event that is a JSON object contributes one of its own text
// members, or nothing when it names none of them.
#include "stream_harness.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace {

void checkObjectPayload(std::string_view payload) {
    const nlohmann::json parsed =
        nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return;
    }
    const std::optional<std::string> answer = parseQuilloDelta(payload);
    bool named = false;
    for (const char* name : {"output", "data", "text", "delta"}) {
        named = named || parsed.contains(name);
    }
    if (!named) {
        if (answer) {
            fuzz::fail("a JSON object event without a text member gives nothing", "", *answer);
        }
        return;
    }
    if (!answer || *answer == payload) {
        return;  // a member that is not text: the payload stays as it came
    }
    for (const auto& member : parsed.items()) {
        if (member.value().is_string() && member.value().get<std::string>() == *answer) {
            return;
        }
    }
    fuzz::fail("a JSON object event gives one of its text members", "", *answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::silenceLog();
    const fuzz::ChunkedBody input = fuzz::splitInput(data, size);
    EventLineSplitter lines;
    lines.feed(input.body, [](std::string_view payload) {
        checkObjectPayload(payload);
        return true;
    });
    fuzz::checkChunkingInvariance<QuilloStreamDelegate>(input, std::string("http://127.0.0.1/"));
    return 0;
}
