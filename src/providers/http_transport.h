#pragma once

#include "providers/error_value.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// One HTTP request as the providers build it.
struct HttpRequest {
    std::string method = "POST";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Whether a key or token travels with it (a header, the URL or the
    // body): such a request goes over plain http only to a loopback host,
    // and is refused before any connection otherwise.
    bool carriesCredentials = true;
    // A body collected whole (send()) is refused past this many bytes; the
    // transport's own bound when absent.
    std::optional<std::size_t> maxBodyBytes;
};

// The outcome of a request whose body is collected whole: either a transport
// error, or the status and the body (possibly empty).
struct HttpResponse {
    std::optional<ErrorValue> error;
    long status = 0;
    std::optional<std::string> body;
    // The Content-Type header; empty when the server sent none.
    std::string contentType;
};

// Whether `status` is a success (2xx). A redirect is not followed: it is a
// failure like any other status outside 2xx.
inline bool isSuccessStatus(long status) {
    return status >= 200 && status < 300;
}

// Connection timings of one finished transfer, in microseconds since the
// transfer started; a timestamp the transfer never reached is absent.
struct TransferMetrics {
    bool reusedConnection = false;
    std::optional<long long> nameLookupEnd;     // starts at 0
    std::optional<long long> connectEnd;        // starts at nameLookupEnd
    std::optional<long long> secureConnectEnd;  // starts at connectEnd
    std::optional<long long> requestStart;
    std::optional<long long> requestEnd;
    std::optional<long long> responseStart;
    std::optional<long long> responseEnd;
};

// A running request that can be cancelled from any thread; cancelling ends
// it with the cancellation error (-999) unless it has already finished.
class HttpTask {
public:
    virtual ~HttpTask() = default;
    virtual void cancel() = 0;
};

// Receives one streamed response on the network thread, one call at a time,
// in this order: the response head, the body chunks as they arrive, the end,
// then the connection timings. The task is handed over before the transfer
// starts, so the delegate can cancel it from any of its callbacks.
class StreamDelegate {
public:
    virtual ~StreamDelegate() = default;
    virtual void didCreateTask(std::shared_ptr<HttpTask> task) { (void)task; }
    // Just before didReceiveResponse: the Content-Type header, empty when none.
    virtual void didReceiveContentType(const std::string& contentType) { (void)contentType; }
    virtual void didReceiveResponse(long status) = 0;
    virtual void didReceiveData(const char* data, std::size_t size) = 0;
    virtual void didComplete(const std::optional<ErrorValue>& error) = 0;
    virtual void didFinishCollectingMetrics(const TransferMetrics& metrics) { (void)metrics; }
};

// HTTP on libcurl: one network thread runs a curl_multi loop for every
// request. Streamed and non-streamed requests share one connection pool, so a
// request reuses a connection that an earlier one left open (a warm-up's, a
// finished stream's). With no transfer running the thread sleeps until work
// arrives. Proxies come from http_proxy / https_proxy / no_proxy, but a
// plain-http request to a loopback host goes straight to it (a proxy would
// read its key or token in clear); TLS is always verified; redirects are not followed (the key or
// token must not travel to another host). Every content encoding libcurl supports is accepted and
// decoded.
class HttpTransport {
public:
    struct Options {
        // A request fails with "timed out" when no byte moves for this long.
        std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
        std::chrono::milliseconds connectTimeout = std::chrono::seconds(60);
        // A request fails with url_error::deadlineExceeded when it has run this
        // long, however steadily its bytes arrive (a server dripping a byte now
        // and then would hold it forever). Long answers stream for minutes.
        std::chrono::milliseconds deadline = std::chrono::minutes(10);
        // A body collected whole (send()) fails with
        // url_error::dataLengthExceedsMaximum past this many bytes.
        std::size_t maxBodyBytes = kMaxResponseBytes;
        // Whether a network interface other than loopback is up: a name that
        // cannot be resolved without one means there is no network at all.
        std::function<bool()> networkInterfaceUp = hasNetworkInterfaceUp;
    };

    // Far above any real answer: a bound on what one response may cost in memory.
    static constexpr std::size_t kMaxResponseBytes = 8u << 20;
    // Whether an interface other than loopback is up and has an address.
    static bool hasNetworkInterfaceUp();

    HttpTransport();
    explicit HttpTransport(Options options);
    // Stops the loop; requests still running end without any callback.
    ~HttpTransport();
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    // Collects the whole body; `completion` runs on the network thread.
    std::shared_ptr<HttpTask> send(HttpRequest request,
                                   std::function<void(const HttpResponse&)> completion);
    // Hands the body to `delegate` as it arrives, on the network thread.
    std::shared_ptr<HttpTask> stream(HttpRequest request, std::shared_ptr<StreamDelegate> delegate);

    const Options& options() const { return options_; }

    struct Transfer;
    struct Waker;

private:
    std::shared_ptr<HttpTask> enqueue(std::unique_ptr<Transfer> transfer);
    void run();
    void startTransfer(std::unique_ptr<Transfer> transfer);
    void collectFinished();
    void expireTransfers();
    // How long the loop may sleep, in milliseconds.
    int nextWait() const;
    void finish(void* easy, std::optional<ErrorValue> error);

    Options options_;
    void* multi_ = nullptr;
    std::shared_ptr<Waker> waker_;
    std::mutex mutex_;
    std::deque<std::unique_ptr<Transfer>> incoming_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Transfer>> running_;  // touched by the network thread only
    std::thread thread_;
};

// The error value of a failed transfer, in the URL-loading domain.
ErrorValue urlErrorFromCurl(int curlCode, long osErrno, const std::string& detail);

// Whether `host` (a URL's host, an address in brackets or not) is this
// machine's loopback: "localhost" in any case, 127.0.0.0/8 or ::1.
bool isLoopbackHost(std::string host);

// The URL-loading codes that the transport produces.
namespace url_error {
inline constexpr long unknown = -1;
inline constexpr long cancelled = -999;
inline constexpr long badURL = -1000;
inline constexpr long timedOut = -1001;
inline constexpr long unsupportedURL = -1002;
inline constexpr long cannotFindHost = -1003;
inline constexpr long cannotConnectToHost = -1004;
inline constexpr long networkConnectionLost = -1005;
inline constexpr long dnsLookupFailed = -1006;
inline constexpr long httpTooManyRedirects = -1007;
inline constexpr long notConnectedToInternet = -1009;
inline constexpr long badServerResponse = -1011;
// A key or token would travel over plain HTTP to a host other than loopback.
inline constexpr long insecureConnection = -1022;
// The transport's own: a header name or value with a line break, a control
// character or a byte beyond ASCII; nothing was sent.
inline constexpr long invalidHeader = -3003;
inline constexpr long dataLengthExceedsMaximum = -1103;
inline constexpr long secureConnectionFailed = -1200;
// The transport's own: the request outlived HttpTransport::Options::deadline.
inline constexpr long deadlineExceeded = -3001;
// The transport's own: a server on this machine (a loopback host, reached at a
// loopback address) closed or reset the connection before its response was
// whole. No network lay between, so it is not networkConnectionLost.
inline constexpr long serverClosedConnection = -3002;
}  // namespace url_error
