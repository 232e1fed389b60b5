/*
 * Serves the test's document as one page on a loopback port, from a background thread, and keeps
 * what the page reports back. The test thread and the server's handler threads share wanted_,
 * answered_, latestSeq_ and latest_ under mutex_, and changed_ wakes both sides. read raises
 * wanted_, the page's pending /wanted poll returns that number, the page posts its textarea with
 * it as "report", and read returns once answered_ reaches it.
 */
#include "e2e/page_server.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

using namespace std::chrono_literals;

// page_ is set before any route is registered and before the listener starts, and is only read
// afterwards.
PageServer::PageServer(const std::string& text) : server_(std::make_unique<httplib::Server>()) {
    page_ = page(text);
    server_->set_tcp_nodelay(true);
    server_->Get("/document.html", [this](const httplib::Request&, httplib::Response& response) {
        response.set_header("Cache-Control", "no-store");
        response.set_content(page_, "text/html; charset=utf-8");
    });
    server_->Get("/favicon.ico", [](const httplib::Request&, httplib::Response& response) {
        response.status = 204;
    });
    // The page's long poll: answered when the test wants a reading newer
    // than `after`, or after a while with the same number (the page asks again).
    server_->Get("/wanted", [this](const httplib::Request& request, httplib::Response& response) {
        // Without "after", -1 makes the initial wanted_ of 0 count as newer, so such a poll is
        // answered at once.
        long long after = -1;
        if (request.has_param("after")) {
            after = std::stoll(request.get_param_value("after"));
        }
        std::unique_lock lock(mutex_);
        // On the 10-second timeout the current wanted_ goes out anyway, equal to `after`, and the
        // page polls again. stopping_ lets the destructor end a pending poll at once.
        changed_.wait_for(lock, 10s, [&] { return stopping_ || wanted_ > after; });
        response.set_header("Cache-Control", "no-store");
        response.set_content(std::to_string(wanted_), "text/plain");
    });
    server_->Post("/value", [this](const httplib::Request& request, httplib::Response& response) {
        // Parsing without exceptions: malformed JSON comes back discarded and gets a 400 instead
        // of throwing inside the handler.
        const nlohmann::json report = nlohmann::json::parse(request.body, nullptr, false);
        if (report.is_discarded() || !report.contains("seq") || !report.contains("value")) {
            response.status = 400;
            return;
        }
        {
            std::lock_guard lock(mutex_);
            // Reports may arrive out of order over several connections.
            const long long seq = report.at("seq").get<long long>();
            // Example: posts with seq 5 and then seq 4 arrive, so seq 4 is ignored and latest_
            // keeps the value posted as 5.
            if (seq > latestSeq_) {
                latestSeq_ = seq;
                latest_.value = report.at("value").get<std::string>();
                latest_.focused = report.value("focused", false);
            }
            // A post without "report" counts as -1 and never moves answered_, which only grows.
            const long long answered = report.value("report", -1LL);
            if (answered > answered_) {
                answered_ = answered;
            }
        }
        changed_.notify_all();
        response.status = 204;
    });
    // Binding before the thread starts means port_ is known, and the server reachable, once the
    // constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("the page server could not bind a loopback port");
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

// stopping_ is set under the lock and then notified, so /wanted handlers blocked in wait_for
// return instead of holding their connections through stop.
PageServer::~PageServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    thread_.join();
}

std::string PageServer::pageURL() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/document.html";
}

bool PageServer::waitForPage(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // The page's post on load carries report 0, which lifts answered_ from -1 and ends this wait.
    return changed_.wait_for(lock, bound, [this] { return answered_ >= 0; });
}

std::optional<PageServer::Reading> PageServer::read(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // Each call asks for a new number, and the page's answer carries it back, so whatever is
    // returned was posted after this request. The notify wakes the /wanted handler that is
    // waiting.
    const long long wanted = ++wanted_;
    changed_.notify_all();
    if (!changed_.wait_for(lock, bound, [&] { return answered_ >= wanted; })) {
        return std::nullopt;
    }
    // latest_ is the post with the highest seq, which may be newer than the post that carried the
    // answer.
    return latest_;
}

std::string PageServer::page(const std::string& text) const {
    // The document goes in as a JSON string: any text, no HTML escaping to get wrong.
    const std::string document = nlohmann::json(text).dump();
    // The page focuses the textarea, puts the caret at 0, posts once and starts the poll loop.
    // Input, focus and blur events post again, and a failed poll is retried after 50 ms.
    return R"(<!doctype html>
<html><head><meta charset="utf-8"><title>QuilloAI target page</title>
<style>html, body { margin: 0; height: 100%; }
textarea { box-sizing: border-box; width: 100%; height: 100%; font: 16px monospace; }</style>
</head><body>
<textarea id="document" wrap="off" spellcheck="false" autocomplete="off"></textarea>
<script>
const area = document.getElementById('document');
area.value = )" +
           document +
           R"(;
let seq = 0;
let report = 0;
function post() {
  seq += 1;
  fetch('/value', {method: 'POST', headers: {'Content-Type': 'text/plain'},
                   body: JSON.stringify({seq: seq, report: report, value: area.value,
                                         focused: document.hasFocus() &&
                                                  document.activeElement === area})})
    .catch(() => {});
}
area.addEventListener('input', post);
area.addEventListener('focus', post);
area.addEventListener('blur', post);
window.addEventListener('focus', post);
window.addEventListener('blur', post);
async function answerReadings() {
  for (;;) {
    try {
      const answer = await fetch('/wanted?after=' + report, {cache: 'no-store'});
      report = parseInt(await answer.text(), 10);
      post();
    } catch (e) {
      await new Promise((resume) => setTimeout(resume, 50));
    }
  }
}
area.focus();
area.setSelectionRange(0, 0);
post();
answerReadings();
</script>
</body></html>
)";
}
