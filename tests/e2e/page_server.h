#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

// The document of a browser target: a loopback HTTP server that serves one
// page with a <textarea> holding the text, and learns what the textarea
// holds. The page posts the textarea's value on every input event, and once
// more each time the test asks for a reading (the page long-polls for that
// request), so a reading is always newer than the request for it.
class PageServer {
public:
    explicit PageServer(const std::string& text);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // "http://127.0.0.1:<port>/document.html"
    std::string pageURL() const;
    // Whether the page has loaded and reported its textarea.
    bool waitForPage(std::chrono::milliseconds bound);
    struct Reading {
        std::string value;     // what the textarea holds
        bool focused = false;  // the page has the keyboard focus, in its textarea
    };
    // A fresh reading asked from the page; nothing when the page does not
    // answer within `bound`.
    std::optional<Reading> read(std::chrono::milliseconds bound = std::chrono::seconds(5));

private:
    std::string page(const std::string& text) const;

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::string page_;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    long long wanted_ = 0;      // the last reading asked for
    long long answered_ = -1;   // the last reading the page answered
    long long latestSeq_ = -1;  // the page's own count of its reports
    Reading latest_;
};
