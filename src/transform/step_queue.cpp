#include "transform/step_queue.h"

#include <memory>

void StepQueue::run(Step step) {
    waiting_.push_back(std::move(step));
    startNext();
}

void StepQueue::startNext() {
    if (running_ || waiting_.empty()) {
        return;
    }
    running_ = true;
    Step step = std::move(waiting_.front());
    waiting_.pop_front();
    auto called = std::make_shared<bool>(false);
    step([this, context = context_, called] {
        if (*called || !context) {
            return;
        }
        *called = true;
        running_ = false;
        if (waiting_.empty() || startScheduled_) {
            return;
        }
        // From the event loop: a step that finished inside its own call
        // does not start the next one inside it.
        startScheduled_ = true;
        QMetaObject::invokeMethod(
            context.data(),
            [this, context] {
                if (context) {
                    startScheduled_ = false;
                    startNext();
                }
            },
            Qt::QueuedConnection);
    });
}
