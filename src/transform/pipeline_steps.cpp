#include "app/app_delegate.h"

#include <QPointer>

// The desktop's clipboard and paste waits run nested event loops, so a delta,
// a completion, the flush timer or a hotkey could otherwise run in the middle
// of another step (a completion pasting between a capture's Copy and its
// read). Steps that arrive while one runs wait in order and run after it.

AppDelegate::PipelineScope::PipelineScope(AppDelegate& owner) : owner_(owner) {
    ++owner_.pipelineDepth_;
}

AppDelegate::PipelineScope::~PipelineScope() {
    if (--owner_.pipelineDepth_ == 0 && !owner_.deferredSteps_.empty()) {
        owner_.scheduleDeferredSteps();
    }
}

void AppDelegate::runPipelineStep(std::function<void()> step) {
    if (pipelineDepth_ > 0 || !deferredSteps_.empty()) {
        deferredSteps_.push_back(std::move(step));
        if (pipelineDepth_ == 0) {
            scheduleDeferredSteps();
        }
        return;
    }
    PipelineScope scope(*this);
    step();
}

void AppDelegate::scheduleDeferredSteps() {
    if (deferredStepsScheduled_) {
        return;
    }
    deferredStepsScheduled_ = true;
    QPointer<AppDelegate> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self) {
                self->deferredStepsScheduled_ = false;
                self->runDeferredSteps();
            }
        },
        Qt::QueuedConnection);
}

void AppDelegate::runDeferredSteps() {
    while (pipelineDepth_ == 0 && !deferredSteps_.empty()) {
        std::function<void()> step = std::move(deferredSteps_.front());
        deferredSteps_.pop_front();
        PipelineScope scope(*this);
        step();
    }
}
