/*
 * An HTTP client on libcurl's multi interface, driven by one worker thread. send and stream build
 * a Transfer; enqueue hands it to incoming_ under mutex_ and wakes the loop. Each round of run
 * starts new arrivals, drives curl, collects finished transfers, and ends the cancelled, overdue
 * or idle ones. While curl works, running_ owns each Transfer, and its callbacks record activity,
 * buffer or forward the body, and report the head once. finish reports a started transfer either
 * to its completion function (status, body, content type) or to its delegate (error, then timing
 * metrics).
 */
#include "providers/http_transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Lets a task handle wake the loop, and do nothing once the transport is gone.
struct HttpTransport::Waker {
    // `multi` is set to null by the destructor after the worker has joined, so a task handle that
    // outlives the transport wakes nothing.
    std::mutex mutex;
    CURLM* multi = nullptr;
    void wake() {
        std::lock_guard lock(mutex);
        if (multi != nullptr) {
            curl_multi_wakeup(multi);
        }
    }
};

namespace {

// cancel() only sets a flag and wakes the loop; the worker sees it in the body and progress
// callbacks and in expireTransfers.
class TaskHandle : public HttpTask {
public:
    explicit TaskHandle(std::shared_ptr<HttpTransport::Waker> waker) : waker_(std::move(waker)) {}
    void cancel() override {
        // Pairs with the acquire load in cancelled(); the worker may read the flag while another
        // thread sets it.
        cancelled_.store(true, std::memory_order_release);
        waker_->wake();
    }
    bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

private:
    std::shared_ptr<HttpTransport::Waker> waker_;
    std::atomic<bool> cancelled_{false};
};

void initCurlOnce() {
    // The static local runs curl_global_init once per process, even with concurrent first calls; a
    // failure is remembered, and every later construction throws.
    static const bool initialised = [] {
        return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    }();
    if (!initialised) {
        throw std::runtime_error("libcurl could not be initialised");
    }
}

long long microsSince(Clock::time_point start, Clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
}

}  // namespace

// A heap object from enqueue until finish; its address is stored as the easy handle's private data
// and passed as each callback's `self`.
struct HttpTransport::Transfer {
    HttpRequest request;
    std::function<void(const HttpResponse&)> completion;  // non-streamed
    std::shared_ptr<StreamDelegate> delegate;             // streamed
    std::shared_ptr<TaskHandle> handle;

    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    // curl writes its detailed message here; a non-empty one replaces curl's generic text for the
    // error.
    char errorText[CURL_ERROR_SIZE] = {};
    std::string body;
    Clock::time_point started;
    Clock::time_point lastActivity;
    std::optional<long long> requestSent;  // microseconds since started
    bool headSignalled = false;
    // Set when the body grew past the bound: the transfer ends with this error.
    std::optional<ErrorValue> overflow;
    // startTransfer replaces this with the request's own bound or the transport's option.
    std::size_t maxBodyBytes = HttpTransport::kMaxResponseBytes;
    // The last progress counters, so progress calls that bring no new bytes do not count as
    // activity.
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;

    ~Transfer() {
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
        curl_slist_free_all(headerList);
    }

    void touch() { lastActivity = Clock::now(); }

    // The head of the final response is complete: tell the delegate once.
    void signalHead() {
        if (headSignalled) {
            return;
        }
        headSignalled = true;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (delegate) {
            delegate->didReceiveContentType(contentType());
            delegate->didReceiveResponse(status);
        }
    }

    std::string contentType() const {
        char* type = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) != CURLE_OK || type == nullptr) {
            return {};
        }
        return type;
    }

    // Called once per header line; "\r\n" (two bytes) is the blank line that ends a block.
    static size_t onHeader(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const size_t n = size * count;
        t->touch();
        // A blank line ends one header block; an interim 1xx block is followed by another.
        if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
            long status = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
            // Interim 1xx blocks are passed over; a final status, or none at all, signals the
            // head.
            if (status >= 200 || status == 0) {
                t->signalHead();
            }
        }
        return n;
    }

    // Without a delegate the body is buffered up to maxBodyBytes; with one, each chunk goes
    // straight to the delegate.
    static size_t onBody(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const size_t n = size * count;
        t->touch();
        if (t->handle->cancelled()) {
            return CURL_WRITEFUNC_ERROR;
        }
        if (!t->delegate) {
            // Compared by subtraction, which cannot overflow because body.size() never exceeds the
            // bound: with bound 10 and 8 held, a 3-byte chunk exceeds the 2 left.
            if (n > t->maxBodyBytes - t->body.size()) {
                t->overflow = ErrorValue{
                    kURLErrorDomain, url_error::dataLengthExceedsMaximum,
                    "The response is larger than " + std::to_string(t->maxBodyBytes) + " bytes"};
                // collectFinished checks `overflow` before curl's result, so the size error is
                // what gets reported.
                return CURL_WRITEFUNC_ERROR;
            }
            t->body.append(data, n);
            return n;
        }
        // signalHead does nothing after the first call, so a body that arrives before any blank
        // header line still reports the head first.
        t->signalHead();
        t->delegate->didReceiveData(data, n);
        // Checked again because the delegate may cancel from inside didReceiveData.
        return t->handle->cancelled() ? CURL_WRITEFUNC_ERROR : n;
    }

    // A non-zero return makes curl abort the transfer.
    static int onProgress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
        auto* t = static_cast<Transfer*>(self);
        if (down != t->lastDown || up != t->lastUp) {
            t->lastDown = down;
            t->lastUp = up;
            t->touch();
        }
        if (!t->requestSent) {
            t->noteRequestSent(up);
        }
        return t->handle->cancelled() ? 1 : 0;
    }

    // The request has left once the whole body went out on a connection that
    // was ready for it; the first progress call after that is its moment.
    void noteRequestSent(curl_off_t uploaded) {
        // Not the moment yet while part of the body has still to be uploaded.
        if (uploaded < static_cast<curl_off_t>(request.body.size())) {
            return;
        }
        curl_off_t pretransfer = 0;
        // A zero pretransfer time means the connection was not yet ready to send.
        if (curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) != CURLE_OK ||
            pretransfer <= 0) {
            return;
        }
        requestSent = microsSince(started, Clock::now());
    }
};

// Maps a curl result to a URL-loading code; the OS errno separates "no network" (unreachable or
// down) from a failure of this one server.
ErrorValue urlErrorFromCurl(int curlCode, long osErrno, const std::string& detail) {
    const auto code = static_cast<CURLcode>(curlCode);
    // curl's own detail text comes first; the generic text for the code is used only when the
    // detail is empty.
    const std::string text = detail.empty() ? curl_easy_strerror(code) : detail;
    long urlCode = url_error::unknown;
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            urlCode = url_error::cannotFindHost;
            break;
        case CURLE_COULDNT_RESOLVE_PROXY:
            urlCode = url_error::dnsLookupFailed;
            break;
        case CURLE_COULDNT_CONNECT:
            urlCode = (osErrno == ENETUNREACH || osErrno == ENETDOWN)
                          ? url_error::notConnectedToInternet
                          : url_error::cannotConnectToHost;
            break;
        case CURLE_PROXY:
        case CURLE_QUIC_CONNECT_ERROR:
        case CURLE_NO_CONNECTION_AVAILABLE:
            urlCode = url_error::cannotConnectToHost;
            break;
        case CURLE_OPERATION_TIMEDOUT:
            urlCode = url_error::timedOut;
            break;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            urlCode = (osErrno == ENETUNREACH || osErrno == ENETDOWN)
                          ? url_error::notConnectedToInternet
                          : url_error::networkConnectionLost;
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            urlCode = url_error::secureConnectionFailed;
            break;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_RANGE_ERROR:
        case CURLE_FILESIZE_EXCEEDED:
        case CURLE_SEND_FAIL_REWIND:
        case CURLE_BAD_DOWNLOAD_RESUME:
            urlCode = url_error::badServerResponse;
            break;
        case CURLE_TOO_MANY_REDIRECTS:
            urlCode = url_error::httpTooManyRedirects;
            break;
        case CURLE_URL_MALFORMAT:
            urlCode = url_error::badURL;
            break;
        case CURLE_UNSUPPORTED_PROTOCOL:
            urlCode = url_error::unsupportedURL;
            break;
        case CURLE_ABORTED_BY_CALLBACK:
        case CURLE_WRITE_ERROR:
            // Only our own callbacks abort a transfer, and only when it was cancelled.
            return ErrorValue{kURLErrorDomain, url_error::cancelled, "cancelled"};
        default:
            break;
    }
    return ErrorValue{kURLErrorDomain, urlCode, text};
}

bool isLoopbackHost(std::string host) {
    std::string lower = host;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "localhost") {
        return true;
    }
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        // ntohl puts the first octet in the top byte, which must be 127.
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

namespace {

// Whether the transfer's server is on this machine: the URL names a loopback
// host and the connection went to a loopback address (not to a proxy elsewhere).
bool serverOnThisMachine(CURL* easy, const std::string& url) {
    // The primary IP is the address actually connected to, which is the proxy's address when one
    // is used.
    char* peer = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &peer) != CURLE_OK || peer == nullptr ||
        !isLoopbackHost(peer)) {
        return false;
    }
    CURLU* parsed = curl_url();
    char* host = nullptr;
    const bool loopback =
        parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && isLoopbackHost(host);
    curl_free(host);
    curl_url_cleanup(parsed);
    return loopback;
}

}  // namespace

// True when any up interface other than loopback has an IPv4 or IPv6 address.
bool HttpTransport::hasNetworkInterfaceUp() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return true;  // unknown: do not claim there is no network
    }
    bool up = false;
    for (const ifaddrs* i = list; i != nullptr && !up; i = i->ifa_next) {
        up = i->ifa_addr != nullptr &&
             (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6) &&
             (i->ifa_flags & IFF_UP) != 0 && (i->ifa_flags & IFF_LOOPBACK) == 0;
    }
    freeifaddrs(list);
    return up;
}

HttpTransport::HttpTransport() : HttpTransport(Options{}) {}

// The thread starts last, so run() sees the multi handle and the waker already set.
HttpTransport::HttpTransport(Options options) : options_(options) {
    initCurlOnce();
    multi_ = curl_multi_init();
    if (multi_ == nullptr) {
        throw std::runtime_error("curl_multi_init failed");
    }
    waker_ = std::make_shared<Waker>();
    waker_->multi = multi_;
    thread_ = std::thread([this] { run(); });
}

// stopping_ is set under the lock and the wakeup then interrupts curl_multi_poll, so run() returns
// within one round.
HttpTransport::~HttpTransport() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    {
        // From here on, a task handle's cancel() no longer calls curl_multi_wakeup on this multi
        // handle.
        std::lock_guard lock(waker_->mutex);
        waker_->multi = nullptr;
    }
    // Transfers still queued or running are destroyed without any completion or delegate call;
    // each handle leaves the multi before the Transfer destructor cleans it up.
    for (auto& transfer : running_) {
        curl_multi_remove_handle(multi_, transfer->easy);
    }
    running_.clear();
    incoming_.clear();
    curl_multi_cleanup(multi_);
}

std::shared_ptr<HttpTask> HttpTransport::send(HttpRequest request,
                                              std::function<void(const HttpResponse&)> completion) {
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    transfer->completion = std::move(completion);
    return enqueue(std::move(transfer));
}

std::shared_ptr<HttpTask> HttpTransport::stream(HttpRequest request,
                                                std::shared_ptr<StreamDelegate> delegate) {
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    transfer->delegate = std::move(delegate);
    return enqueue(std::move(transfer));
}

// didCreateTask runs on the caller's thread before the transfer is queued, so the delegate holds
// the handle before any other callback.
std::shared_ptr<HttpTask> HttpTransport::enqueue(std::unique_ptr<Transfer> transfer) {
    auto handle = std::make_shared<TaskHandle>(waker_);
    transfer->handle = handle;
    if (transfer->delegate) {
        transfer->delegate->didCreateTask(handle);
    }
    {
        std::lock_guard lock(mutex_);
        incoming_.push_back(std::move(transfer));
    }
    // Needed because an idle loop sleeps in curl_multi_poll with no timeout of its own.
    curl_multi_wakeup(multi_);
    return handle;
}

void HttpTransport::run() {
    for (;;) {
        std::deque<std::unique_ptr<Transfer>> arrived;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            // Swapped under the lock but started outside it, so send and stream never wait on curl
            // setup.
            arrived.swap(incoming_);
        }
        for (auto& transfer : arrived) {
            startTransfer(std::move(transfer));
        }
        int active = 0;
        curl_multi_perform(multi_, &active);
        collectFinished();
        expireTransfers();
        // Returns on socket activity, on a wakeup, or after nextWait() milliseconds.
        curl_multi_poll(multi_, nullptr, 0, nextWait(), nullptr);
    }
}

namespace {

// What a request's URL means for its route: plain http to this machine, plain
// http elsewhere, or anything else (https, or a URL curl will refuse itself).
enum class Route { loopbackPlain, remotePlain, other };

// Only the scheme "http" gives a plain route; a URL curl cannot parse counts as `other`, leaving
// curl to report it.
Route routeOf(const std::string& url) {
    CURLU* parsed = curl_url();
    char* scheme = nullptr;
    char* host = nullptr;
    Route route = Route::other;
    if (parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        std::string(scheme) == "http") {
        route = isLoopbackHost(host) ? Route::loopbackPlain : Route::remotePlain;
    }
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(parsed);
    return route;
}

// Only printable ASCII, so no CR or LF in a name or value can begin a new header line.
bool isHeaderText(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7f;
    });
}

// Why the request cannot be sent as it is, before any connection.
std::optional<ErrorValue> refusalOf(const HttpRequest& request, Route route) {
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || !isHeaderText(name) || name.find(':') != std::string::npos ||
            !isHeaderText(value)) {
            return ErrorValue{kURLErrorDomain, url_error::invalidHeader,
                              "A request header holds a line break, a control character or a "
                              "byte beyond ASCII"};
        }
    }
    // Credentials over plain HTTP are allowed only to a loopback host; https and loopback http
    // pass.
    if (request.carriesCredentials && route == Route::remotePlain) {
        return ErrorValue{kURLErrorDomain, url_error::insecureConnection,
                          "A key or token is sent over plain HTTP only to this computer"};
    }
    return std::nullopt;
}

}  // namespace

// A refused transfer is reported at once and never enters running_.
void HttpTransport::startTransfer(std::unique_ptr<Transfer> transfer) {
    Transfer& t = *transfer;
    const Route route = routeOf(t.request.url);
    std::optional<ErrorValue> refused = refusalOf(t.request, route);
    if (!refused) {
        t.easy = curl_easy_init();
        if (t.easy == nullptr) {
            refused = ErrorValue{kURLErrorDomain, url_error::unknown, "out of memory"};
        }
    }
    if (refused) {
        HttpResponse failed;
        failed.error = std::move(refused);
        if (t.delegate) {
            t.delegate->didComplete(failed.error);
        } else if (t.completion) {
            t.completion(failed);
        }
        return;
    }
    for (const auto& [name, value] : t.request.headers) {
        // Each header line is copied by curl_slist_append, so the temporary string may go.
        t.headerList = curl_slist_append(t.headerList, (name + ": " + value).c_str());
    }
    // Never wait for a "100 Continue" that a server may not send.
    t.headerList = curl_slist_append(t.headerList, "Expect:");

    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, t.request.url.c_str());
    // Only http and https are allowed.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // The method string is sent as written.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.request.method.c_str());
    // CURLOPT_POSTFIELDS keeps a pointer to request.body rather than a copy; the Transfer owns
    // that body until finish.
    if (t.request.method == "POST" || !t.request.body.empty()) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(t.request.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request.body.data());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // Redirects are not followed, so a 3xx reaches the caller as its status.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    if (route == Route::loopbackPlain) {
        // No proxy, whatever http_proxy or ALL_PROXY say: one would read the
        // key or token in clear, and this machine needs no go-between.
        curl_easy_setopt(e, CURLOPT_PROXY, "");
    }
    // Every encoding libcurl can decode is accepted, and decoded before the body is seen.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    // A proxy's CONNECT reply does not reach onHeader, so its blank line does not signal the head.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connectTimeout.count()));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
    // The Transfer lives on the heap behind a unique_ptr, so this address stays valid while it
    // moves between containers.
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    // Progress calls keep coming when no data flows, so cancellation and activity are still
    // noticed.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    t.maxBodyBytes = t.request.maxBodyBytes.value_or(options_.maxBodyBytes);
    t.started = Clock::now();
    t.lastActivity = t.started;
    curl_multi_add_handle(multi_, e);
    running_.push_back(std::move(transfer));
}

// Cancellation outranks an overflow, and an overflow outranks curl's own result.
void HttpTransport::collectFinished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        Transfer* t = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
        std::optional<ErrorValue> error;
        if (t->handle->cancelled()) {
            error = ErrorValue{kURLErrorDomain, url_error::cancelled, "cancelled"};
        } else if (t->overflow) {
            error = t->overflow;
        } else if (result != CURLE_OK) {
            long osErrno = 0;
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
            error = urlErrorFromCurl(result, osErrno, t->errorText);
            // A name that cannot be resolved with no network at all is no server's fault.
            if (error->code == url_error::cannotFindHost && options_.networkInterfaceUp &&
                !options_.networkInterfaceUp()) {
                error->code = url_error::notConnectedToInternet;
            }
            // Nor is a connection that a server on this machine closed or reset.
            if (error->code == url_error::networkConnectionLost &&
                serverOnThisMachine(easy, t->request.url)) {
                error->code = url_error::serverClosedConnection;
            }
        }
        finish(easy, std::move(error));
    }
}

// Ended transfers are gathered first and finished afterwards, because finish erases from running_.
void HttpTransport::expireTransfers() {
    const auto now = Clock::now();
    std::vector<std::pair<CURL*, ErrorValue>> ended;
    for (const auto& t : running_) {
        if (t->handle->cancelled()) {
            ended.emplace_back(t->easy,
                               ErrorValue{kURLErrorDomain, url_error::cancelled, "cancelled"});
        } else if (now - t->started >= options_.deadline) {
            ended.emplace_back(t->easy,
                               ErrorValue{kURLErrorDomain, url_error::deadlineExceeded,
                                          "The request took longer than " +
                                              std::to_string(options_.deadline.count()) + " ms"});
        } else if (now - t->lastActivity >= options_.idleTimeout) {
            ended.emplace_back(
                t->easy, ErrorValue{kURLErrorDomain, url_error::timedOut,
                                    "The request timed out: no data for " +
                                        std::to_string(options_.idleTimeout.count()) + " ms"});
        }
    }
    for (auto& [easy, error] : ended) {
        finish(easy, std::move(error));
    }
}

// Milliseconds until the earliest deadline or idle limit among running transfers: with a 30 s idle
// limit and activity 12.3 s ago, 17700.
int HttpTransport::nextWait() const {
    // Idle: sleep until curl_multi_wakeup says there is work. Otherwise until
    // the nearest idle deadline; curl shortens the wait to its own timeouts.
    if (running_.empty()) {
        return INT_MAX;
    }
    auto wait = std::chrono::milliseconds(INT_MAX);
    const auto now = Clock::now();
    for (const auto& t : running_) {
        const auto due =
            std::min(t->lastActivity + options_.idleTimeout, t->started + options_.deadline);
        // Rounded up, so the loop does not wake just before a limit and find nothing due.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now);
        // A limit already past gives 0, and expireTransfers ends that transfer in the next round.
        wait = std::min(wait, std::max(left, std::chrono::milliseconds(0)));
    }
    return static_cast<int>(wait.count());
}

namespace {

// curl's times are microseconds from the start; an error or a zero value leaves that field empty.
TransferMetrics metricsOf(CURL* easy, std::optional<long long> requestSent) {
    auto timeOf = [easy](CURLINFO info) -> std::optional<long long> {
        curl_off_t value = 0;
        if (curl_easy_getinfo(easy, info, &value) != CURLE_OK || value <= 0) {
            return std::nullopt;
        }
        return static_cast<long long>(value);
    };
    TransferMetrics m;
    long newConnections = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &newConnections);
    // No new connection means one was reused, so lookup and connect times are left empty.
    m.reusedConnection = newConnections == 0;
    if (!m.reusedConnection) {
        m.nameLookupEnd = timeOf(CURLINFO_NAMELOOKUP_TIME_T);
        m.connectEnd = timeOf(CURLINFO_CONNECT_TIME_T);
        m.secureConnectEnd = timeOf(CURLINFO_APPCONNECT_TIME_T);
    }
    m.requestStart = timeOf(CURLINFO_PRETRANSFER_TIME_T);
    if (m.requestStart && requestSent) {
        // requestEnd is never earlier than requestStart.
        m.requestEnd = std::max(*requestSent, *m.requestStart);
    }
    m.responseStart = timeOf(CURLINFO_STARTTRANSFER_TIME_T);
    if (m.responseStart) {
        m.responseEnd = timeOf(CURLINFO_TOTAL_TIME_T);
    }
    return m;
}

}  // namespace

// A handle already finished, for example ended by expireTransfers, is not found and is ignored.
void HttpTransport::finish(void* easyHandle, std::optional<ErrorValue> error) {
    auto* easy = static_cast<CURL*>(easyHandle);
    const auto it = std::find_if(running_.begin(), running_.end(),
                                 [easy](const auto& t) { return t->easy == easy; });
    if (it == running_.end()) {
        return;
    }
    // Held locally until return, so the easy handle is still valid for metricsOf and contentType
    // and is cleaned up only after the callbacks.
    std::unique_ptr<Transfer> transfer = std::move(*it);
    running_.erase(it);
    curl_multi_remove_handle(multi_, easy);

    if (transfer->delegate) {
        if (!error) {
            // A successful stream reports its head even when no body arrived.
            transfer->signalHead();
        }
        const TransferMetrics metrics = metricsOf(easy, transfer->requestSent);
        transfer->delegate->didComplete(error);
        transfer->delegate->didFinishCollectingMetrics(metrics);
        return;
    }
    HttpResponse response;
    if (error) {
        response.error = std::move(error);
    } else {
        // Status, body and content type are filled only on success; an error response carries none
        // of them.
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
        response.body = std::move(transfer->body);
        response.contentType = transfer->contentType();
    }
    if (transfer->completion) {
        transfer->completion(response);
    }
}
