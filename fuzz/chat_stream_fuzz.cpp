// The OpenAI event stream (server-sent events, one chat-completion delta per
// event): the answer is the same however the body is chunked.
#include "stream_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::silenceLog();
    fuzz::checkChunkingInvariance<ChatCompletionStreamDelegate>(fuzz::splitInput(data, size));
    return 0;
}
