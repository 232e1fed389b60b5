/*
 * Runs posted tasks one at a time on a single worker thread that the constructor starts and stop()
 * joins. post() appends to a FIFO queue; postAfter() files a task in a map sorted by due time. The
 * worker moves due tasks to the queue's tail before taking its head, and sleeps on the condition
 * variable until a post, the next due time or stop(). All three share one mutex, which is held
 * only while the queues and the stopping flag change, never while a task runs.
 */
#include "accounts/firebase_thread.h"

#include <utility>

// thread_ is declared last, so the mutex, the queues and the flag are constructed before run() can
// touch them.
FirebaseThread::FirebaseThread() : thread_([this] { run(); }) {}

FirebaseThread::~FirebaseThread() {
    stop();
}

void FirebaseThread::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        tasks_.push_back(std::move(task));
    }
    // Notified after the lock is released, so the woken thread does not block at once on the
    // mutex.
    wake_.notify_one();
}

void FirebaseThread::postAfter(std::chrono::milliseconds delay, std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        // The multimap inserts equal due times after the ones already there, so two tasks given
        // the same due time run in the order they were posted.
        timed_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
    }
    wake_.notify_one();
}

void FirebaseThread::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Clearing under the lock means a sleeping worker that wakes finds nothing to run and
        // returns at the stopping_ check.
        tasks_.clear();
        timed_.clear();
    }
    wake_.notify_one();
    // After an earlier stop() has joined, the thread is no longer joinable and a second call (the
    // destructor's) skips the join.
    if (thread_.joinable()) {
        thread_.join();
    }
}

void FirebaseThread::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                if (stopping_) {
                    return;
                }
                // A task whose time has come joins the queue behind those posted before it.
                const auto now = std::chrono::steady_clock::now();
                while (!timed_.empty() && timed_.begin()->first <= now) {
                    tasks_.push_back(std::move(timed_.begin()->second));
                    timed_.erase(timed_.begin());
                }
                if (!tasks_.empty()) {
                    break;
                }
                if (timed_.empty()) {
                    // Any wake-up, including a spurious one, goes round the loop and checks
                    // stopping_ and the due times again.
                    wake_.wait(lock);
                } else {
                    // A copy: stop() may empty the queue while this thread waits.
                    const std::chrono::steady_clock::time_point due = timed_.begin()->first;
                    wake_.wait_until(lock, due);
                }
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Run with the mutex released, so a task may call post() or postAfter() itself without
        // deadlocking.
        task();
    }
}
