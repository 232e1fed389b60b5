/*
 * Serves a minimal HTTP/1.1 chat-completions endpoint on the loopback interface, recording when
 * each request's first byte and last body byte arrived. One acceptor thread starts a thread per
 * connection, and every such loop also polls a stop pipe that the destructor writes to. Each
 * connection handles requests one after another until the peer closes or asks to close. Requests
 * are appended under mutex_, and changed_ wakes callers waiting for a count. Streamed requests get
 * a server-sent-event reply split into the given pieces; the others get one JSON body.
 */
#include "loopback_chat_server.h"

#include "support/loopback_socket.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace {

// Strips blanks from both ends, plus a trailing carriage return. For example, "  keep-alive\r"
// gives "keep-alive", and an all-blank text gives an empty string.
std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    const std::size_t last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// One server-sent event: a data line, then the blank line that ends it.
std::string event(const nlohmann::json& payload) {
    return "data: " + payload.dump() + "\n\n";
}

nlohmann::json chunkEvent(nlohmann::json choices) {
    return {{"id", "chatcmpl-bench"},
            {"object", "chat.completion.chunk"},
            {"created", 1700000000},
            {"model", "gpt-bench"},
            {"choices", std::move(choices)}};
}

}  // namespace

// The stop pipe is created before the listening socket, and the acceptor thread is started only
// after both exist, since it polls both. port_ is handed to bindLoopback and later read by
// baseURL.
LoopbackChatServer::LoopbackChatServer(std::vector<std::string> answerPieces)
    : pieces_(std::move(answerPieces)) {
    if (::pipe(stopPipe_) != 0) {
        throw std::runtime_error("pipe failed");
    }
    listenFd_ = bindLoopback(port_);
    if (listenFd_ < 0) {
        throw std::runtime_error("the loopback server could not listen");
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// The stop byte is never read, so it stays pending and wakes every poller. The acceptor is joined
// first so connections_ can no longer grow. The threads are joined outside the lock because a
// serving thread takes mutex_ to record its request.
LoopbackChatServer::~LoopbackChatServer() {
    // Every loop polls the read end too: one byte stops them all.
    const char stop = 's';
    [[maybe_unused]] const ssize_t written = ::write(stopPipe_[1], &stop, 1);
    acceptor_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    for (std::thread& connection : connections) {
        connection.join();
    }
    ::close(listenFd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
}

std::string LoopbackChatServer::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string LoopbackChatServer::answerText() const {
    std::string text;
    for (const std::string& piece : pieces_) {
        text += piece;
    }
    return text;
}

std::vector<LoopbackChatServer::Request> LoopbackChatServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t LoopbackChatServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

// Returns false if the count is not reached within `bound`. The predicate form copes with spurious
// wake-ups and with requests that were already recorded.
bool LoopbackChatServer::waitForRequests(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return requests_.size() >= count; });
}

void LoopbackChatServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        // A failed poll, for example one interrupted by a signal, is simply retried.
        if (::poll(fds, 2, -1) < 0) {
            continue;
        }
        if (fds[1].revents != 0) {
            return;
        }
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Connection numbers start at 1 in accept order; they are what Request::connection
        // reports.
        const int number = ++accepted_;
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, fd, number] {
            serve(fd, number);
            ::close(fd);
        });
    }
}

// `buffer` outlives each request, so bytes after one request's body become the start of the next
// one on the same connection.
void LoopbackChatServer::serve(int fd, int connection) {
    std::string buffer;
    // Reads more into `buffer`; false when the peer closed or the server stops.
    auto readMore = [&] {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0) {
        }
        if (fds[1].revents != 0) {
            return false;
        }
        char data[16384];
        const ssize_t n = ::recv(fd, data, sizeof data, 0);
        if (n <= 0) {
            return false;
        }
        buffer.append(data, static_cast<std::size_t>(n));
        return true;
    };

    for (int onConnection = 1;; ++onConnection) {
        Request request;
        request.connection = connection;
        request.onConnection = onConnection;
        if (buffer.empty()) {
            if (!readMore()) {
                return;
            }
        }
        // firstByte is stamped once some bytes of the request are at hand, which may be before its
        // headers are complete.
        request.firstByte = Clock::now();
        std::size_t headerEnd;
        while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!readMore()) {
                return;
            }
        }
        const std::string head = buffer.substr(0, headerEnd);
        buffer.erase(0, headerEnd + 4);

        std::map<std::string, std::string> headers;
        std::size_t lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        const std::size_t space1 = requestLine.find(' ');
        const std::size_t space2 = requestLine.find(' ', space1 + 1);
        request.method = requestLine.substr(0, space1);
        request.path = requestLine.substr(space1 + 1, space2 - space1 - 1);
        while (lineEnd != std::string::npos) {
            const std::size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string line = head.substr(start, lineEnd - start);
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                // Header names are lowercased so that lookups ignore case. When a name repeats,
                // the last value wins.
                headers[lowerCase(trimmed(line.substr(0, colon)))] =
                    trimmed(line.substr(colon + 1));
            }
        }
        // Request bodies are read only by Content-Length, so a chunked upload is refused and the
        // connection closed.
        if (headers.count("transfer-encoding") != 0) {
            sendAll(
                fd,
                "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        const std::size_t length =
            headers.count("content-length") ? std::stoul(headers["content-length"]) : 0;
        // 100 Continue is sent only while the body is still incomplete. For example, with a
        // Content-Length of 120 and 80 bytes buffered, it is sent before reading more.
        if (lowerCase(headers["expect"]) == "100-continue" && buffer.size() < length) {
            sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        while (buffer.size() < length) {
            if (!readMore()) {
                return;
            }
        }
        // complete is stamped when the last body byte is buffered; the benchmark measures from the
        // hotkey release to this moment.
        request.complete = Clock::now();
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);
        // Parsing without exceptions makes an invalid body a discarded value, which is not an
        // object, so the request counts as whole rather than streamed.
        const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
        request.streamed = body.is_object() && body.value("stream", false);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        // Notified after the lock is released, so woken waiters do not block on mutex_ straight
        // away.
        changed_.notify_all();
        if (!answer(fd, request) || lowerCase(headers["connection"]) == "close") {
            return;
        }
    }
}

// Returns sendAll's result; false ends serve for this connection.
bool LoopbackChatServer::answer(int fd, const Request& request) {
    using nlohmann::json;
    if (!request.streamed) {
        const json body = {{"id", "chatcmpl-bench"},
                           {"object", "chat.completion"},
                           {"model", "gpt-bench"},
                           {"choices",
                            {{{"index", 0},
                              {"message", {{"role", "assistant"}, {"content", answerText()}}},
                              {"finish_reason", "stop"}}}}};
        const std::string text = body.dump();
        return sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(text.size()) + "\r\n\r\n" + text);
    }
    // The stream has one role event, one event per piece, a stop event, a usage event and [DONE],
    // each as its own HTTP chunk, then the terminating zero-length chunk. With five pieces that is
    // nine chunks, all sent in one write.
    std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    out += httpChunk(event(chunkEvent(json::array(
        {{{"index", 0}, {"delta", {{"role", "assistant"}}}, {"finish_reason", nullptr}}}))));
    for (const std::string& piece : pieces_) {
        out += httpChunk(event(chunkEvent(json::array(
            {{{"index", 0}, {"delta", {{"content", piece}}}, {"finish_reason", nullptr}}}))));
    }
    out += httpChunk(event(chunkEvent(
        json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}))));
    json usage = chunkEvent(json::array());
    // completion_tokens is the number of pieces, for example 5 for the benchmark's answer.
    usage["usage"] = {{"prompt_tokens", 12}, {"completion_tokens", pieces_.size()}};
    out += httpChunk(event(usage));
    out += httpChunk("data: [DONE]\n\n");
    out += "0\r\n\r\n";
    return sendAll(fd, out);
}
