#pragma once

#include "platform/desktop_services.h"

#include <QObject>
#include <QPointer>

#include <deque>
#include <functional>

// Runs the pipeline's asynchronous steps one at a time, in the order they
// arrive. A step receives `finished` and calls it exactly once when its last
// wait is over; the next step starts from the event loop after that. So the
// steps of one transform never interleave with another's: a hotkey, a menu
// pick, a streamed piece or a completion that arrives mid-step waits its turn.
class StepQueue {
public:
    using Step = std::function<void(platform::Done finished)>;

    // `context`: the owner; queued starts are dropped once it is gone.
    explicit StepQueue(QObject* context) : context_(context) {}

    void run(Step step);
    // No step running or waiting.
    bool idle() const { return !running_ && waiting_.empty(); }
    std::size_t waiting() const { return waiting_.size(); }

private:
    void startNext();

    QPointer<QObject> context_;
    std::deque<Step> waiting_;
    bool running_ = false;
    bool startScheduled_ = false;
};
