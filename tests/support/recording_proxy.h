#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

// An HTTP proxy on 127.0.0.1 at a free port that forwards nothing: it records
// every byte a client sends it, answers each request head with 502, and
// closes. A test names it in http_proxy and friends to see what a client
// would have given away to a proxy.
class RecordingProxy {
public:
    RecordingProxy();
    ~RecordingProxy();
    RecordingProxy(const RecordingProxy&) = delete;
    RecordingProxy& operator=(const RecordingProxy&) = delete;

    // "http://127.0.0.1:<port>"
    std::string url() const;
    // Everything received so far, from every connection, in arrival order.
    std::string received() const;
    int connections() const { return connections_.load(); }

private:
    void run();

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::string received_;
    std::thread thread_;
};

// Names `proxy` in every proxy variable that libcurl and Qt read (http_proxy,
// HTTP_PROXY, https_proxy, HTTPS_PROXY, ALL_PROXY, all_proxy) and empties
// no_proxy/NO_PROXY while it lives; restores them after.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(const std::string& proxyURL);
    ~ProxyEnvironment();
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

private:
    static constexpr const char* kNames[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                             "HTTPS_PROXY", "ALL_PROXY",  "all_proxy",
                                             "no_proxy",    "NO_PROXY"};
    std::string saved_[8];
    bool had_[8] = {};
};
