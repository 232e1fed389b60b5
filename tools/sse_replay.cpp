// sse-replay: feeds an event-stream body from standard input to the real
// stream delegate, chunk by chunk, then ends the transfer, and prints what the
// delegate delivers:
//   "<text as a JSON string>"                     one line per delta
//   ok <text as a JSON string>                    a successful completion
//   error <domain> <code> <description as JSON>   a failed completion
// A stream delivers one completion, whether the end marker or the end of the
// body ends it.
// Log lines go to standard error.
#include "providers/stream_delegates.h"

#include <QCoreApplication>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <random>
#include <string>

namespace {

constexpr const char* kUsage =
    "usage: sse-replay [--hosted] [--status N] [--chunk N | --random-chunks SEED] < body\n"
    "  --hosted            decode as the hosted service's stream (default: OpenAI's)\n"
    "  --status N          the HTTP status the response is said to have (default 200)\n"
    "  --chunk N           feed the body in chunks of N bytes (default 4096)\n"
    "  --random-chunks S   feed chunks of 1 to 64 bytes, sizes drawn from seed S\n";

std::string quoted(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct Options {
    bool hosted = false;
    long status = 200;
    std::size_t chunk = 4096;
    std::optional<unsigned long> seed;
};

bool parseNumber(const char* text, unsigned long& value) {
    char* end = nullptr;
    value = std::strtoul(text, &end, 10);
    return end != text && *end == '\0';
}

std::optional<Options> parseArguments(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        unsigned long number = 0;
        const bool hasValue = i + 1 < argc && parseNumber(argv[i + 1], number);
        if (arg == "--hosted") {
            options.hosted = true;
        } else if (arg == "--status" && hasValue) {
            options.status = static_cast<long>(number);
            ++i;
        } else if (arg == "--chunk" && hasValue && number > 0) {
            options.chunk = number;
            ++i;
        } else if (arg == "--random-chunks" && hasValue) {
            options.seed = number;
            ++i;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Options> options = parseArguments(argc, argv);
    if (!options) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    QCoreApplication app(argc, argv);
    std::ios::sync_with_stdio(false);
    const std::string body((std::istreambuf_iterator<char>(std::cin)),
                           std::istreambuf_iterator<char>());

    auto onDelta = [](const std::string& text) { std::cout << quoted(text) << '\n'; };
    auto onComplete = [](const ChatResult& result) {
        if (result.ok()) {
            std::cout << "ok " << quoted(result.text()) << '\n';
        } else {
            const ErrorValue& e = result.error();
            std::cout << "error " << e.domain << ' ' << e.code << ' ' << quoted(e.description)
                      << '\n';
        }
    };
    std::shared_ptr<EventStreamDelegate> delegate;
    if (options->hosted) {
        delegate = std::make_shared<QuilloStreamDelegate>(onDelta, onComplete, "stdin");
    } else {
        delegate = std::make_shared<ChatCompletionStreamDelegate>(onDelta, onComplete);
    }
    delegate->didReceiveResponse(options->status);

    std::mt19937 random(static_cast<std::mt19937::result_type>(options->seed.value_or(0)));
    std::uniform_int_distribution<std::size_t> size(1, 64);
    for (std::size_t at = 0; at < body.size();) {
        const std::size_t n =
            std::min(options->seed ? size(random) : options->chunk, body.size() - at);
        delegate->didReceiveData(body.data() + at, n);
        at += n;
    }
    delegate->didComplete(std::nullopt);
    // Posted after every delivery, so it runs last.
    postToMainThread()([] { QCoreApplication::quit(); });
    app.exec();
    std::cout.flush();
    return 0;
}
