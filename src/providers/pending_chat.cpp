/*
 * A PendingChat carries one chat request's callbacks to the main thread. `delta` and `complete`
 * may be called from any thread, and each posts its work through `post_`, where `live()` drops it
 * once the chat is cancelled or completed, or once its receiver is gone. `cancel()` and `attach()`
 * share `taskMutex_`, so a task attached after cancellation is cancelled at once. Failure
 * descriptions have the registered secrets redacted before they are posted.
 */
#include "providers/pending_chat.h"

#include "core/secret_text.h"

#include <QObject>

std::shared_ptr<PendingChat> PendingChat::create(QObject* receiver, MainThreadPost post,
                                                 DeltaCallback onDelta,
                                                 CompletionCallback completion) {
    // Created through a shared_ptr because `delta`, `complete` and the handlers call
    // `shared_from_this`, which needs an owning shared_ptr.
    return std::shared_ptr<PendingChat>(
        new PendingChat(receiver, std::move(post), std::move(onDelta), std::move(completion)));
}

PendingChat::PendingChat(QObject* receiver, MainThreadPost post, DeltaCallback onDelta,
                         CompletionCallback completion)
    : receiver_(receiver),
      hasReceiver_(receiver != nullptr),
      post_(std::move(post)),
      onDelta_(std::move(onDelta)),
      completion_(std::move(completion)) {}

void PendingChat::cancel() {
    std::shared_ptr<HttpTask> task;
    {
        std::lock_guard lock(taskMutex_);
        // The flag is set and the task taken under the lock that `attach()` checks, so a task is
        // cancelled either here or by `attach()`, and never left running. `task->cancel()` runs
        // outside the lock.
        cancelled_.store(true, std::memory_order_release);
        task = std::move(task_);
    }
    if (task) {
        task->cancel();
    }
}

void PendingChat::addSecret(std::string secret) {
    if (!secret.empty()) {
        secrets_.push_back(std::move(secret));
    }
}

void PendingChat::attach(std::shared_ptr<HttpTask> task) {
    {
        std::lock_guard lock(taskMutex_);
        if (!cancelled()) {
            task_ = std::move(task);
            return;
        }
    }
    // Cancelled before the task arrived: it is cancelled at once instead of being stored.
    task->cancel();
}

bool PendingChat::live() {
    if (cancelled() || completed_) {
        return false;
    }
    // A receiver given at creation that has since been destroyed cancels the request.
    if (hasReceiver_ && receiver_.isNull()) {
        cancel();
        return false;
    }
    return true;
}

void PendingChat::delta(std::string text) {
    if (cancelled()) {
        return;
    }
    post_([self = shared_from_this(), text = std::move(text)] {
        // Checked again on the main thread, since cancellation or completion may land between
        // posting and running.
        if (!self->live() || !self->onDelta_) {
            return;
        }
        // Filtered here, in the order the deltas run, with the state of this answer.
        const std::string plain = self->answerText_.next(text);
        if (!plain.empty()) {
            self->onDelta_(plain);
        }
    });
}

void PendingChat::complete(ChatResult result) {
    // The exchange lets only the first result through; a later one from any thread is dropped.
    if (cancelled() || completionQueued_.exchange(true)) {
        return;
    }
    if (result.ok()) {
        result = ChatResult::success(plainAnswerText(result.text()));
    } else if (!secrets_.empty()) {
        ErrorValue error = result.error();
        error.description = redactSecretsIn(std::move(error.description), secrets_);
        result = ChatResult::failure(std::move(error));
    }
    post_([self = shared_from_this(), result = std::move(result)] {
        if (!self->live()) {
            return;
        }
        // Set first, so deltas still queued behind this post are dropped by `live()`.
        self->completed_ = true;
        // Nothing of the caller's is kept once it has its answer.
        CompletionCallback completion = std::move(self->completion_);
        self->completion_ = nullptr;
        self->onDelta_ = nullptr;
        if (completion) {
            completion(result);
        }
    });
}

DeltaCallback PendingChat::deltaHandler() {
    // Each returned callback keeps this object alive while the transport holds it.
    return [self = shared_from_this()](const std::string& text) { self->delta(text); };
}

CompletionCallback PendingChat::completionHandler() {
    return [self = shared_from_this()](const ChatResult& result) { self->complete(result); };
}
