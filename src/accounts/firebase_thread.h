#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

// The authentication client's own thread: tasks run one at a time, in the
// order they were posted. Its state, its keyring calls and every callback it
// makes run here, never on the caller's thread nor on the network thread.
class FirebaseThread {
public:
    FirebaseThread();
    // Stops the thread; tasks not yet started are dropped.
    ~FirebaseThread();
    FirebaseThread(const FirebaseThread&) = delete;
    FirebaseThread& operator=(const FirebaseThread&) = delete;

    // Queues `task`; after stop() it is dropped.
    void post(std::function<void()> task);
    // Queues `task` once `delay` has passed (the task running then ends
    // first); after stop() it is dropped.
    void postAfter(std::chrono::milliseconds delay, std::function<void()> task);
    // Lets the running task end, drops the rest and joins. Never called from
    // a task: a thread cannot wait for itself.
    void stop();
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timed_;
    bool stopping_ = false;
    std::thread thread_;
};
