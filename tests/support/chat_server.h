#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

// One piece of a scripted body, sent after waiting `delay`.
struct ScriptedChunk {
    std::string data;
    std::chrono::milliseconds delay{0};
};

// What the server answers to one request.
struct ScriptedResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string contentType = "application/json";
    std::vector<ScriptedChunk> chunks;
    // false: the body goes out whole with a Content-Length; true: chunked
    // transfer encoding, each chunk flushed on its own.
    bool chunked = false;
    // After the chunks: keep the connection open and send nothing more until
    // the client gives up or the server stops.
    bool stall = false;
    // After the chunks: drop the connection without ending the body.
    bool closeAbruptly = false;

    // A whole JSON (or any) body.
    static ScriptedResponse body(int status, std::string text,
                                 std::string contentType = "application/json");
    // A streamed OpenAI answer: a role-only first event, one event per delta,
    // a usage record, then "data: [DONE]" unless `done` is false. Each event
    // is its own chunk, sent after `gap`.
    static ScriptedResponse openAIStream(
        const std::vector<std::string>& deltas, bool done = true,
        std::chrono::milliseconds gap = std::chrono::milliseconds(0));
    // Chunks of an event-stream body as given, `gap` before each.
    static ScriptedResponse stream(const std::vector<std::string>& chunks,
                                   std::chrono::milliseconds gap = std::chrono::milliseconds(0),
                                   int status = 200, std::string contentType = "text/event-stream");
};

// One request as the server saw it.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string body;

    // The value of header `name` (any case), or nothing.
    std::optional<std::string> header(const std::string& name) const;
};

// A chat-completion server on 127.0.0.1 at a free port, for tests. Answers
// every POST with the next scripted response (then the default one), records
// every request, and stops in its destructor, releasing stalled responses.
class ChatServer {
public:
    ChatServer();
    ~ChatServer();
    ChatServer(const ChatServer&) = delete;
    ChatServer& operator=(const ChatServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string baseURL() const;

    // Queued responses are used in order, one per request.
    void enqueue(ScriptedResponse response);
    // Used when the queue is empty; initially an empty 200 JSON body "{}".
    void setDefaultResponse(ScriptedResponse response);

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    // True once at least `count` requests have arrived; false after `bound`.
    bool waitForRequests(std::size_t count,
                         std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

private:
    ScriptedResponse nextResponse();
    // Sleeps for `delay` unless the server stops first; false when stopping.
    bool pause(std::chrono::milliseconds delay);
    void pauseUntilStopped();

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::deque<ScriptedResponse> queue_;
    ScriptedResponse defaultResponse_;
    std::vector<RecordedRequest> requests_;
};

// A loopback port where nothing listens (bound once, then released).
int unusedLoopbackPort();
