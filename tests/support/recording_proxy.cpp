/*
 * Runs a loopback HTTP listener on its own thread that records every byte clients send and answers
 * each request head with 502 before closing. ProxyEnvironment points the process's proxy variables
 * at it while it lives. The constructor binds the listener, makes the wake pipe and starts run.
 * The destructor wakes and joins that thread before closing any descriptor. received() copies the
 * record under the same mutex the thread appends with.
 */
#include "support/recording_proxy.h"

#include "support/loopback_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <vector>

RecordingProxy::RecordingProxy() {
    listener_ = bindLoopback(port_);
    if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        throw std::runtime_error("the recording proxy could not listen");
    }
    thread_ = std::thread([this] { run(); });
}

RecordingProxy::~RecordingProxy() {
    // The byte on the wake pipe sets fds[0] in run's poll and ends its loop, and the join comes
    // before the closes so the thread never polls a closed descriptor.
    const char stop = 's';
    (void)::write(wake_[1], &stop, 1);
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string RecordingProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string RecordingProxy::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void RecordingProxy::run() {
    // Holds what each open connection has sent so far; it is answered once that text holds the
    // blank line that ends an HTTP head.
    std::map<int, std::string> heads;  // per open connection
    for (;;) {
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const auto& [fd, head] : heads) {
            fds.push_back({fd, POLLIN, 0});
        }
        // Waits with no time-out; a failed poll, such as one interrupted by a signal, is simply
        // retried.
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            continue;
        }
        if (fds[0].revents != 0) {
            break;
        }
        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                ++connections_;
                heads[client];
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            const int fd = fds[i].fd;
            char buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard lock(mutex_);
                received_.append(buffer, static_cast<std::size_t>(n));
                heads[fd].append(buffer, static_cast<std::size_t>(n));
            }
            // A read of 0 or less means the peer closed or the read failed, so the connection is
            // closed without an answer.
            if (n <= 0 || heads[fd].find("\r\n\r\n") != std::string::npos) {
                if (n > 0) {
                    // The write drops the array's terminating NUL with sizeof kAnswer - 1.
                    static const char kAnswer[] =
                        "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: "
                        "close\r\n\r\n";
                    (void)::write(fd, kAnswer, sizeof kAnswer - 1);
                }
                ::close(fd);
                heads.erase(fd);
            }
        }
    }
    // Connections still open when the loop stops are closed unanswered.
    for (const auto& [fd, head] : heads) {
        ::close(fd);
    }
}

ProxyEnvironment::ProxyEnvironment(const std::string& proxyURL) {
    for (int i = 0; i < 8; ++i) {
        if (const char* value = std::getenv(kNames[i])) {
            had_[i] = true;
            saved_[i] = value;
        }
        // Names holding no_proxy, and NO_PROXY itself, are set to an empty value rather than to
        // the proxy URL.
        const bool exempt = std::string(kNames[i]).find("no_proxy") != std::string::npos ||
                            std::string(kNames[i]) == "NO_PROXY";
        ::setenv(kNames[i], exempt ? "" : proxyURL.c_str(), 1);
    }
}

ProxyEnvironment::~ProxyEnvironment() {
    for (int i = 0; i < 8; ++i) {
        // Puts back each saved value, and unsets the names that were absent before.
        if (had_[i]) {
            ::setenv(kNames[i], saved_[i].c_str(), 1);
        } else {
            ::unsetenv(kNames[i]);
        }
    }
}
