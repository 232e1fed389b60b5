#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A chat-completion server on 127.0.0.1 for the desktop benchmark. Unlike
// the tests' server it keeps every connection open between requests
// (HTTP/1.1 keep-alive), numbers the connections it accepts and stamps each
// request with the monotonic clock the moment its first and last bytes are
// read, so the client's connection reuse and its request's arrival time can
// be measured. A streamed request ("stream": true) gets an event-stream
// answer in chunked transfer encoding; any other request a whole JSON answer.
class LoopbackChatServer {
public:
    using Clock = std::chrono::steady_clock;

    struct Request {
        int connection = 0;           // accepted connection number, from 1
        int onConnection = 0;         // the request's number on that connection, from 1
        Clock::time_point firstByte;  // first byte of the request read
        Clock::time_point complete;   // the whole request (headers and body) read
        std::string method;
        std::string path;
        std::string body;
        bool streamed = false;
    };

    explicit LoopbackChatServer(std::vector<std::string> answerPieces);
    ~LoopbackChatServer();
    LoopbackChatServer(const LoopbackChatServer&) = delete;
    LoopbackChatServer& operator=(const LoopbackChatServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string baseURL() const;
    // The pieces joined: the text a transform pastes.
    std::string answerText() const;

    int acceptedConnections() const { return accepted_.load(); }
    std::vector<Request> requests() const;
    std::size_t requestCount() const;
    // True once at least `count` requests arrived; false after `bound`.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds bound) const;

private:
    void acceptLoop();
    void serve(int fd, int connection);
    bool answer(int fd, const Request& request);

    std::vector<std::string> pieces_;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread acceptor_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Request> requests_;
    std::vector<std::thread> connections_;
};
