// Throughput of the streamed-answer decoder: the real ChatCompletionStreamDelegate
// fed an OpenAI-shaped event stream in random 1-4 KiB chunks, as the network
// delivers it. Deliveries run inline (no event loop), so only decoding is measured.
//
//   sse_decode                          run the benchmarks (64 MiB and 256 MiB streams)
//   sse_decode --write_stream=FILE      write the 64 MiB stream for bench/sse_decode.mjs
#include "providers/stream_delegates.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr unsigned kStreamSeed = 20240611;
constexpr unsigned kChunkSeed = 7;

std::string event(const nlohmann::ordered_json& payload) {
    return "data: " + payload.dump() + "\n\n";
}

nlohmann::ordered_json chunk(nlohmann::ordered_json delta,
                             nlohmann::ordered_json finish = nullptr) {
    return {{"id", "chatcmpl-BTx9kDq3Jf8ZyV2mNcR0pLwQ5sEaU"},
            {"object", "chat.completion.chunk"},
            {"created", 1746000000},
            {"model", "gpt-4.1-nano-2025-04-14"},
            {"service_tier", "priority"},
            {"system_fingerprint", "fp_eede8f0d45"},
            {"choices",
             {{{"index", 0},
               {"delta", std::move(delta)},
               {"logprobs", nullptr},
               {"finish_reason", finish}}}}};
}

// One long answer of about `size` bytes: a role-only first event, content
// deltas of one to a few words (Latin, Cyrillic, an emoji, escaped quotes and
// line breaks now and then), the finish event, the usage record, "[DONE]".
std::string generateStream(std::size_t size) {
    static const std::vector<std::string> words = {
        " the", " model", " answer", " streams",  " quickly", ",",     ".",
        " and", " текст", " ответа", " приходит", " частями", " 🙂", " \"quoted\"",
        "\n\n", " naïve", " café",   " 42",       " —",       " ok"};
    std::mt19937 random(kStreamSeed);
    std::string stream =
        event(chunk({{"role", "assistant"}, {"content", ""}, {"refusal", nullptr}}));
    std::size_t deltas = 0;
    while (stream.size() < size) {
        std::string delta;
        for (int n = 1 + static_cast<int>(random() % 3); n > 0; --n) {
            delta += words[random() % words.size()];
        }
        stream += event(chunk({{"content", delta}}));
        ++deltas;
    }
    stream += event(chunk(nlohmann::ordered_json::object(), "stop"));
    nlohmann::ordered_json usage = {
        {"id", "chatcmpl-BTx9kDq3Jf8ZyV2mNcR0pLwQ5sEaU"},
        {"object", "chat.completion.chunk"},
        {"created", 1746000000},
        {"model", "gpt-4.1-nano-2025-04-14"},
        {"choices", nlohmann::ordered_json::array()},
        {"usage", {{"prompt_tokens", 17}, {"completion_tokens", deltas}}}};
    stream += event(usage);
    stream += "data: [DONE]\n\n";
    return stream;
}

// Chunk boundaries of 1 to 4096 bytes.
std::vector<std::size_t> chunkSizes(std::size_t total) {
    std::mt19937 random(kChunkSeed);
    std::uniform_int_distribution<std::size_t> size(1, 4096);
    std::vector<std::size_t> sizes;
    for (std::size_t at = 0; at < total;) {
        const std::size_t n = std::min(size(random), total - at);
        sizes.push_back(n);
        at += n;
    }
    return sizes;
}

struct Input {
    std::string stream;
    std::vector<std::size_t> chunks;
};

const Input& inputOf(std::size_t megabytes) {
    static std::map<std::size_t, Input> inputs;
    Input& input = inputs[megabytes];
    if (input.stream.empty()) {
        input.stream = generateStream(megabytes * kMiB);
        input.chunks = chunkSizes(input.stream.size());
    }
    return input;
}

void BM_OpenAIStreamDecode(benchmark::State& state) {
    const Input& input = inputOf(static_cast<std::size_t>(state.range(0)));
    std::size_t deltaBytes = 0;
    std::size_t completions = 0;
    for (auto _ : state) {
        deltaBytes = 0;
        completions = 0;
        auto delegate = std::make_shared<ChatCompletionStreamDelegate>(
            [&](const std::string& text) { deltaBytes += text.size(); },
            [&](const ChatResult& result) { completions += result.ok() ? 1 : 0; },
            [](std::function<void()> work) { work(); });
        const char* at = input.stream.data();
        for (std::size_t n : input.chunks) {
            delegate->didReceiveData(at, n);
            at += n;
        }
        benchmark::DoNotOptimize(deltaBytes);
    }
    if (completions != 1 || deltaBytes == 0) {
        state.SkipWithError("the stream did not decode to one answer");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(input.stream.size()));
    state.counters["answer_MiB"] = static_cast<double>(deltaBytes) / kMiB;
}

BENCHMARK(BM_OpenAIStreamDecode)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    constexpr const char* kWrite = "--write_stream=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kWrite, std::strlen(kWrite)) == 0) {
            const std::string& stream = inputOf(64).stream;
            std::ofstream out(argv[i] + std::strlen(kWrite), std::ios::binary | std::ios::trunc);
            out.write(stream.data(), static_cast<std::streamsize>(stream.size()));
            if (!out) {
                std::fprintf(stderr, "cannot write %s\n", argv[i] + std::strlen(kWrite));
                return 1;
            }
            return 0;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
