#pragma once

// A loopback HTTP/1.1 server that keeps its connections open between
// requests and reports what happens to them: which connection carried each
// request and which ones the client closed. The chat server of the test
// support closes every connection after one request and cannot see a client
// leave, so connection reuse and cancellation are tested against this one,
// and so is a server that breaks its answer off (closed or reset).

#include "support/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class KeepAliveServer {
public:
    // How an answer breaks off instead of ending: the connection closed (FIN)
    // or reset (RST), before the response head or after the chunks, the body
    // unfinished.
    enum class Cut { none, closeBeforeHead, resetBeforeHead, closeAfterChunks, resetAfterChunks };

    // One answer: a 200 response whose body goes out as these chunks
    // (chunked transfer encoding). A held answer never ends: the connection
    // stays open until the client closes it or the server stops.
    struct Answer {
        std::vector<std::string> chunks;
        bool hold = false;
        Cut cut = Cut::none;
    };

    KeepAliveServer() {
        listener_ = bindLoopback(port_, SOCK_STREAM);
        if (listener_ < 0 || ::pipe(stopPipe_) != 0) {
            throw std::runtime_error("the keep-alive server could not listen on loopback");
        }
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~KeepAliveServer() {
        // Every wait of the server polls the read end too.
        ::close(stopPipe_[1]);
        acceptor_.join();
        for (std::thread& t : connectionThreads_) {
            t.join();
        }
        ::close(stopPipe_[0]);
        ::close(listener_);
    }

    KeepAliveServer(const KeepAliveServer&) = delete;
    KeepAliveServer& operator=(const KeepAliveServer&) = delete;

    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Answers are used in order, one per request; with none left, an empty JSON object.
    void enqueue(Answer answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }

    // The connection (numbered from 1 in accepting order) of each request so far.
    std::vector<int> requestConnections() const {
        std::lock_guard lock(mutex_);
        return requestConnections_;
    }
    int connectionsAccepted() const {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    // True once the client has closed `count` connections; false after `bound`.
    bool waitForClientCloses(int count,
                             std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return closedByClient_ >= count; });
    }
    bool waitForRequests(std::size_t count,
                         std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return requestConnections_.size() >= count; });
    }

private:
    enum class Wait { ready, peerClosed, stopped };

    // Waits until `fd` can be read from (a listening socket: accept), the
    // peer closed it, or the server stops.
    Wait waitReadable(int fd, bool listening = false) const {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                return Wait::stopped;
            }
            if (fds[1].revents != 0) {
                return Wait::stopped;
            }
            if (fds[0].revents != 0) {
                if (listening) {
                    return Wait::ready;
                }
                char byte = 0;
                const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                return n > 0 ? Wait::ready : Wait::peerClosed;
            }
        }
    }

    void acceptLoop() {
        for (;;) {
            if (waitReadable(listener_, /*listening=*/true) != Wait::ready) {
                return;
            }
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            int number = 0;
            {
                std::lock_guard lock(mutex_);
                number = ++accepted_;
            }
            connectionThreads_.emplace_back([this, fd, number] {
                serve(fd, number);
                ::close(fd);
            });
        }
    }

    // Reads one request (head and Content-Length body); false when the connection ended.
    bool readRequest(int fd, std::string& pending, bool& peerClosed) const {
        std::size_t headEnd = std::string::npos;
        std::size_t bodyLength = 0;
        for (;;) {
            if (headEnd == std::string::npos) {
                headEnd = pending.find("\r\n\r\n");
                if (headEnd != std::string::npos) {
                    bodyLength = contentLength(pending.substr(0, headEnd));
                }
            }
            if (headEnd != std::string::npos && pending.size() >= headEnd + 4 + bodyLength) {
                pending.erase(0, headEnd + 4 + bodyLength);
                return true;
            }
            const Wait wait = waitReadable(fd);
            if (wait != Wait::ready) {
                peerClosed = wait == Wait::peerClosed;
                return false;
            }
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                peerClosed = true;
                return false;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
        }
    }

    static std::size_t contentLength(const std::string& head) {
        std::string lower;
        for (char c : head) {
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        const std::size_t at = lower.find("\r\ncontent-length:");
        return at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17));
    }

    void serve(int fd, int number) {
        std::string pending;
        for (;;) {
            bool peerClosed = false;
            if (!readRequest(fd, pending, peerClosed)) {
                noteEnd(peerClosed);
                return;
            }
            Answer answer{{"{}"}, false};
            {
                std::lock_guard lock(mutex_);
                requestConnections_.push_back(number);
                if (!answers_.empty()) {
                    answer = std::move(answers_.front());
                    answers_.pop_front();
                }
            }
            changed_.notify_all();
            if (answer.cut == Cut::closeBeforeHead || answer.cut == Cut::resetBeforeHead) {
                breakOff(fd, answer.cut == Cut::resetBeforeHead);
                return;
            }
            std::string out =
                "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n";
            for (const std::string& piece : answer.chunks) {
                out += httpChunk(piece);
            }
            if (!answer.hold && answer.cut == Cut::none) {
                out += "0\r\n\r\n";
            }
            if (!sendAll(fd, out)) {
                noteEnd(true);
                return;
            }
            if (answer.cut != Cut::none) {
                breakOff(fd, answer.cut == Cut::resetAfterChunks);
                return;
            }
            if (answer.hold) {
                // Nothing more is sent; the client sends nothing either until it leaves.
                noteEnd(waitReadable(fd) == Wait::peerClosed);
                return;
            }
        }
    }

    // Ends the connection here; the caller's close sends a reset instead of
    // a FIN when `reset` (a zero linger time).
    static void breakOff(int fd, bool reset) {
        if (reset) {
            const linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        }
    }

    void noteEnd(bool peerClosed) {
        if (!peerClosed) {
            return;
        }
        {
            std::lock_guard lock(mutex_);
            ++closedByClient_;
        }
        changed_.notify_all();
    }

    int listener_ = -1;
    int stopPipe_[2] = {-1, -1};
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> connectionThreads_;  // touched by the acceptor, joined after it

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Answer> answers_;
    std::vector<int> requestConnections_;
    int accepted_ = 0;
    int closedByClient_ = 0;
};
