/*
 * Runs an HTTP test server on a loopback port that answers each GET or POST with the next queued
 * scripted response, or the default one when the queue is empty, and records every request before
 * answering. The server loop runs on its own thread, so the request list, the queue, the default
 * response and the stopping flag share one mutex. One condition variable wakes both threads
 * waiting for requests and response threads pausing between chunks. The destructor sets stopping
 * first, which releases every pause, then stops the loop and joins its thread.
 */
#include "support/chat_server.h"

#include "support/loopback_socket.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Frames one server-sent event: a data line followed by the blank line that ends the event.
std::string event(const nlohmann::json& payload) {
    return "data: " + payload.dump() + "\n\n";
}

// Wraps a choices array in the fields every streamed chunk event carries; only the choices differ
// between events.
nlohmann::json chunkEvent(nlohmann::json choices) {
    return {{"id", "chatcmpl-test"},
            {"object", "chat.completion.chunk"},
            {"created", 1700000000},
            {"model", "gpt-4.1-nano"},
            {"choices", std::move(choices)}};
}

}  // namespace

// A single zero-delay chunk with chunked left false, so the handler takes its simple path and
// sends the text whole.
ScriptedResponse ScriptedResponse::body(int status, std::string text, std::string contentType) {
    ScriptedResponse response;
    response.status = status;
    response.contentType = std::move(contentType);
    response.chunks.push_back({std::move(text), std::chrono::milliseconds(0)});
    return response;
}

ScriptedResponse ScriptedResponse::openAIStream(const std::vector<std::string>& deltas, bool done,
                                                std::chrono::milliseconds gap) {
    using nlohmann::json;
    std::vector<std::string> events;
    // The first event carries only the assistant role, before any content delta.
    events.push_back(event(chunkEvent(json::array(
        {{{"index", 0}, {"delta", {{"role", "assistant"}}}, {"finish_reason", nullptr}}}))));
    for (const std::string& delta : deltas) {
        events.push_back(event(chunkEvent(json::array(
            {{{"index", 0}, {"delta", {{"content", delta}}}, {"finish_reason", nullptr}}}))));
    }
    // An empty delta with finish_reason stop closes the choice after all content deltas.
    events.push_back(event(chunkEvent(
        json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}))));
    // The usage record has an empty choices array; completion_tokens equals the number of deltas,
    // so two deltas give 2.
    json usage = chunkEvent(json::array());
    usage["usage"] = {{"prompt_tokens", 12}, {"completion_tokens", deltas.size()}};
    events.push_back(event(usage));
    // With done false the body ends after the usage event, with no terminator line.
    if (done) {
        events.push_back("data: [DONE]\n\n");
    }
    // Each event becomes its own chunk with the same gap: two deltas give five chunks (role, two
    // deltas, stop, usage), or six with done.
    return stream(events, gap);
}

ScriptedResponse ScriptedResponse::stream(const std::vector<std::string>& chunks,
                                          std::chrono::milliseconds gap, int status,
                                          std::string contentType) {
    ScriptedResponse response;
    response.status = status;
    response.contentType = std::move(contentType);
    // Chunked is set even with a zero gap, so events are never merged into one fixed-length body.
    response.chunked = true;
    for (const std::string& chunk : chunks) {
        response.chunks.push_back({chunk, gap});
    }
    return response;
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    // The handler stored names lower-cased, so the lookup lowers the name too; with repeated
    // headers find returns one of the matching values.
    const auto it = headers.find(lowerCase(name));
    if (it == headers.end()) {
        return std::nullopt;
    }
    return it->second;
}

ChatServer::ChatServer() : server_(std::make_unique<httplib::Server>()) {
    // Until setDefaultResponse is called, an empty queue yields a 200 JSON body of {}.
    defaultResponse_ = ScriptedResponse::body(200, "{}");
    // One request per connection: a stopped server never waits for an idle client.
    server_->set_keep_alive_max_count(1);
    // Disables Nagle's algorithm so small stream chunks leave at once instead of being coalesced.
    server_->set_tcp_nodelay(true);
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        // Recording comes before choosing a response, so waitForRequests sees a request even while
        // its response stalls.
        RecordedRequest recorded{request.method, request.path, {}, request.body};
        for (const auto& [name, value] : request.headers) {
            recorded.headers.emplace(lowerCase(name), value);
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(recorded));
        }
        changed_.notify_all();

        // The scripted bytes go out as they are: compressing them for a client
        // that accepts gzip would hold a stream's chunks back in the compressor.
        const_cast<httplib::Request&>(request).headers.erase("Accept-Encoding");
        // nextResponse returns its own copy, so the providers below keep their script whatever
        // later happens to the queue.
        const ScriptedResponse script = nextResponse();
        response.status = script.status;
        for (const auto& [name, value] : script.headers) {
            response.set_header(name, value);
        }
        // Simple means no chunked encoding, no stall or abrupt close and no delays: body() always
        // qualifies, openAIStream never does because it is chunked.
        const bool simple =
            !script.chunked && !script.stall && !script.closeAbruptly &&
            std::all_of(script.chunks.begin(), script.chunks.end(),
                        [](const ScriptedChunk& c) { return c.delay.count() == 0; });
        if (simple) {
            std::string whole;
            for (const ScriptedChunk& chunk : script.chunks) {
                whole += chunk.data;
            }
            response.set_content(whole, script.contentType.c_str());
            return;
        }
        // Writes chunks in order, waiting each delay first; it returns false, ending the response
        // without finishing the body, when stopping begins, a write fails, or after a stall or
        // abrupt close.
        auto sendChunks = [this, script](httplib::DataSink& sink) {
            for (const ScriptedChunk& chunk : script.chunks) {
                if (!pause(chunk.delay) || !sink.write(chunk.data.data(), chunk.data.size())) {
                    return false;
                }
            }
            // A stall holds this response thread until the destructor sets stopping_, then gives
            // up without ending the body.
            if (script.stall) {
                pauseUntilStopped();
                return false;
            }
            if (script.closeAbruptly) {
                return false;
            }
            // done() ends the body; for chunked content that sends the terminating empty chunk.
            sink.done();
            return true;
        };
        if (script.chunked) {
            response.set_chunked_content_provider(
                script.contentType,
                [sendChunks](size_t, httplib::DataSink& sink) { return sendChunks(sink); });
            return;
        }
        // This path is for a fixed-length body that has delays, a stall or an abrupt close.
        std::size_t length = 0;
        for (const ScriptedChunk& chunk : script.chunks) {
            length += chunk.data.size();
        }
        // A body cut short must announce more than it sends.
        const bool cut = script.stall || script.closeAbruptly;
        // A cut body announces one byte more than it sends: chunks of 3 and 4 bytes announce 8, so
        // the client sees the body end short.
        response.set_content_provider(length + (cut ? 1 : 0), script.contentType,
                                      [sendChunks, done = std::make_shared<bool>(false)](
                                          size_t, size_t, httplib::DataSink& sink) {
                                          // sendChunks writes the whole script on its first call,
                                          // so any later call finds the flag set and writes
                                          // nothing.
                                          if (*done) {
                                              return true;
                                          }
                                          *done = true;
                                          return sendChunks(sink);
                                      });
    };
    // The pattern .* matches any path, so every GET and POST reaches the same handler.
    server_->Post(".*", handler);
    server_->Get(".*", handler);
    // Binding before the thread starts makes port_ known when the constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("the test server could not bind a loopback port");
    }
    // The socket already listens; connections queue until the loop accepts them.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing to a loop that has not started yet, and the
    // destructor's join would then wait for ever.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
        // Polls at most 5000 times, about five seconds, and goes on even if the loop never reports
        // running.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

ChatServer::~ChatServer() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so the predicates in pause and pauseUntilStopped see it; the notify
        // wakes those waits so they return.
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    thread_.join();
}

std::string ChatServer::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void ChatServer::enqueue(ScriptedResponse response) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(response));
}

void ChatServer::setDefaultResponse(ScriptedResponse response) {
    std::lock_guard lock(mutex_);
    defaultResponse_ = std::move(response);
}

// A queued response is moved out and used once; the default is copied, so it answers any number of
// requests.
ScriptedResponse ChatServer::nextResponse() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
        return defaultResponse_;
    }
    ScriptedResponse next = std::move(queue_.front());
    queue_.pop_front();
    return next;
}

std::vector<RecordedRequest> ChatServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t ChatServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

// The predicate is checked under the lock before any wait, so a count already reached returns true
// at once; a count of zero always does.
bool ChatServer::waitForRequests(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return requests_.size() >= count; });
}

// A zero delay skips waiting but still reports whether stopping has begun.
bool ChatServer::pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    if (delay.count() > 0) {
        changed_.wait_for(lock, delay, [this] { return stopping_; });
    }
    return !stopping_;
}

// Waits with no time limit; only the destructor sets stopping_.
void ChatServer::pauseUntilStopped() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stopping_; });
}

// The port is bound and closed again, so nothing listens on it afterwards, though another process
// may take it.
int unusedLoopbackPort() {
    int port = 0;
    const int fd = bindLoopback(port, SOCK_STREAM, -1);
    if (fd < 0) {
        throw std::runtime_error("no loopback port");
    }
    ::close(fd);
    return port;
}
