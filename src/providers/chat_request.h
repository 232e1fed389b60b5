#pragma once

// A request in flight. cancel() (main thread) stops the transfer on the
// network thread; after it returns, no callback of this request runs.
// Cancelling a request that already completed does nothing.
class ChatRequest {
public:
    virtual ~ChatRequest() = default;
    virtual void cancel() = 0;
};
