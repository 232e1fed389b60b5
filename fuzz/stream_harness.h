#pragma once

// What the two stream targets share: the input format (a chunking line, then
// the body), a delegate fed with a given chunking, and the check that the
// answer does not depend on the chunking.

#include "core/log.h"
#include "providers/stream_delegates.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// The input: the first line lists chunk sizes as decimal numbers separated by
// any other bytes ("13 5,1"); everything after its line feed is the body. The
// body is cut into chunks of those sizes in order (a zero size is skipped);
// what is left after the last size is one more chunk. An input without a line
// feed is a body delivered in one chunk.
struct ChunkedBody {
    std::string_view body;
    std::vector<std::string_view> chunks;
};

inline ChunkedBody splitInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t lineFeed = input.find('\n');
    ChunkedBody result;
    if (lineFeed == std::string_view::npos) {
        result.body = input;
        if (!input.empty()) {
            result.chunks.push_back(input);
        }
        return result;
    }
    result.body = input.substr(lineFeed + 1);
    std::vector<std::size_t> sizes;
    std::size_t number = 0;
    bool inNumber = false;
    for (const char c : input.substr(0, lineFeed)) {
        if (c >= '0' && c <= '9') {
            // Anything past the body's length means "the rest".
            number =
                std::min<std::size_t>(number * 10 + static_cast<std::size_t>(c - '0'), size + 1);
            inNumber = true;
        } else if (inNumber) {
            sizes.push_back(number);
            number = 0;
            inNumber = false;
        }
    }
    if (inNumber) {
        sizes.push_back(number);
    }
    std::string_view rest = result.body;
    for (const std::size_t chunkSize : sizes) {
        if (rest.empty()) {
            break;
        }
        if (chunkSize == 0) {
            continue;
        }
        const std::size_t taken = std::min(chunkSize, rest.size());
        result.chunks.push_back(rest.substr(0, taken));
        rest.remove_prefix(taken);
    }
    if (!rest.empty()) {
        result.chunks.push_back(rest);
    }
    return result;
}

// What a delegate handed to the main thread over one transfer.
struct StreamOutcome {
    std::string deltas;  // every delta, in order, joined
    int completions = 0;
    bool ok = false;
    std::string text;  // the completion's answer or error description
};

// Feeds `chunks` to a fresh delegate of type D after a 200 response, then ends
// the transfer without error. Deltas and the completion run at once.
template <typename D, typename... Extra>
StreamOutcome runStream(const std::vector<std::string_view>& chunks, Extra... extra) {
    StreamOutcome outcome;
    auto post = [](std::function<void()> work) { work(); };
    D delegate([&outcome](const std::string& text) { outcome.deltas += text; },
               [&outcome](const ChatResult& result) {
                   ++outcome.completions;
                   outcome.ok = result.ok();
                   outcome.text = result.ok() ? result.text() : result.error().description;
               },
               extra..., post);
    delegate.didReceiveResponse(200);
    for (const std::string_view chunk : chunks) {
        delegate.didReceiveData(chunk.data(), chunk.size());
    }
    delegate.didComplete(std::nullopt);
    return outcome;
}

[[noreturn]] inline void fail(const char* what, const std::string& expected,
                              const std::string& actual) {
    std::fprintf(stderr, "%s\n  expected: \"%s\"\n  actual:   \"%s\"\n", what, expected.c_str(),
                 actual.c_str());
    std::abort();
}

// One transfer completes once, successfully, and its deltas make up its answer.
inline void checkOneTransfer(const StreamOutcome& outcome) {
    if (outcome.completions != 1 || !outcome.ok) {
        fail("a 200 transfer ended without error completes once, successfully", "ok",
             std::to_string(outcome.completions) + " completions, " +
                 (outcome.ok ? "ok" : "error ") + outcome.text);
    }
    if (outcome.deltas != outcome.text) {
        fail("the deltas make up the answer", outcome.text, outcome.deltas);
    }
}

// The body delivered whole and in the input's chunks gives one answer.
template <typename D, typename... Extra>
void checkChunkingInvariance(const ChunkedBody& input, Extra... extra) {
    std::vector<std::string_view> whole;
    if (!input.body.empty()) {
        whole.push_back(input.body);
    }
    const StreamOutcome wholeOutcome = runStream<D>(whole, extra...);
    const StreamOutcome chunkedOutcome = runStream<D>(input.chunks, extra...);
    checkOneTransfer(wholeOutcome);
    checkOneTransfer(chunkedOutcome);
    if (chunkedOutcome.text != wholeOutcome.text) {
        fail("the answer does not depend on how the body is chunked", wholeOutcome.text,
             chunkedOutcome.text);
    }
}

// The delegates log every step; the targets run millions of transfers.
inline void silenceLog() {
    static ScopedLogSinks silent{LogSinks{}};
}

}  // namespace fuzz
