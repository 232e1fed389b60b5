#pragma once

#include "providers/answer_text.h"
#include "providers/chat_request.h"
#include "providers/http_transport.h"
#include "providers/stream_delegates.h"

#include <QPointer>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QObject;

// One chat request as its caller sees it: the callbacks, the receiver they
// belong to, and the transfer that cancel() stops. Built on the main thread;
// deltas and the completion are handed over from any thread and run on the
// main thread, in the order handed over, while the request is live: neither
// cancelled nor left by its receiver. The completion runs once, after the
// deltas; nothing runs after it.
//
// The receiver is never touched off the main thread: every piece of work is
// posted to the client's main context (which outlives the requests) and
// checks there, on the main thread, whether the receiver still exists. A
// receiver found destroyed cancels the request.
//
// Every answer leaves here as plain text (answer_text.h): each delta, and the
// text of a successful completion. A delta with nothing left is not
// delivered, so onDelta only ever gets text; the deltas delivered join into
// the completion's text.
class PendingChat final : public ChatRequest, public std::enable_shared_from_this<PendingChat> {
public:
    // `receiver` may be null: the callbacks then run for as long as the client lives.
    static std::shared_ptr<PendingChat> create(QObject* receiver, MainThreadPost post,
                                               DeltaCallback onDelta,
                                               CompletionCallback completion);

    void cancel() override;
    // Any thread.
    bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
    // Any thread: cancel() stops `task`; a request cancelled already stops it at once.
    void attach(std::shared_ptr<HttpTask> task);

    // Any thread: queues a delta for the main thread.
    void delta(std::string text);
    // Any thread: queues the completion; only the first call counts. A
    // failure's description is cleaned of the request's secrets first,
    // whatever made it (a server's text, a JSON library's message).
    void complete(ChatResult result);
    // Before the request is sent: the key or token it carries.
    void addSecret(std::string secret);

    // Callbacks for a stream delegate that hand its deltas and completion over to this request.
    DeltaCallback deltaHandler();
    CompletionCallback completionHandler();

private:
    PendingChat(QObject* receiver, MainThreadPost post, DeltaCallback onDelta,
                CompletionCallback completion);
    // Main thread: whether the callbacks may run.
    bool live();

    QPointer<QObject> receiver_;  // main thread only
    const bool hasReceiver_;
    MainThreadPost post_;
    DeltaCallback onDelta_;          // main thread only
    CompletionCallback completion_;  // main thread only
    bool completed_ = false;         // main thread only
    AnswerTextStream answerText_;    // main thread only
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> completionQueued_{false};
    std::mutex taskMutex_;
    std::shared_ptr<HttpTask> task_;
    std::vector<std::string> secrets_;  // set before the request is sent
};
