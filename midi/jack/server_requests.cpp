/*
 * Runs posted calls on one worker thread, which shares a Queue with the owner through a
 * shared_ptr. post() appends a call together with its Pending and the time it was posted. serve()
 * takes the calls in order, runs each without the mutex held, then marks its Pending finished.
 * Closing makes serve() return once the queue is empty; the destructor then joins the thread,
 * while abandon() detaches it instead.
 */
#include "midi/jack/server_requests.h"

#include <atomic>
#include <deque>
#include <utility>

namespace vantrel {

struct ServerRequests::Queue {
    struct Call {
        std::function<void()> run;
        std::shared_ptr<Pending> pending;
        Clock::time_point posted;
    };
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<Call> calls;
    bool closing = false;
    // When the call now running was posted, in ticks of Clock; 0 while none.
    std::atomic<Clock::rep> running{0};
};

bool ServerRequests::Pending::waitUntil(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wake-ups and a finish() that ran before the wait began.
    return done_.wait_until(lock, deadline, [this] { return finished_; });
}

void ServerRequests::Pending::finish() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    // Notified after the lock is released, so a woken waiter does not block again on the mutex.
    done_.notify_all();
}

ServerRequests::ServerRequests()
    : queue_(std::make_shared<Queue>()),
      // The thread holds the queue itself, so it can outlive this object.
      thread_([queue = queue_] { serve(queue); }) {}

ServerRequests::~ServerRequests() {
    // After abandon() the thread is detached and not joinable, so there is nothing to stop.
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->closing = true;
    }
    queue_->posted.notify_all();
    thread_.join();
}

std::shared_ptr<ServerRequests::Pending> ServerRequests::post(std::function<void()> call) {
    auto pending = std::make_shared<Pending>();
    {
        std::lock_guard lock(queue_->mutex);
        queue_->calls.push_back({std::move(call), pending, Clock::now()});
    }
    queue_->posted.notify_all();
    return pending;
}

ServerRequests::Clock::duration ServerRequests::busyFor() const {
    const Clock::rep since = queue_->running.load();
    if (since == 0) return {};
    return Clock::now() - Clock::time_point(Clock::duration(since));
}

void ServerRequests::abandon() {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->closing = true;
    }
    queue_->posted.notify_all();
    thread_.detach();
}

void ServerRequests::serve(const std::shared_ptr<Queue>& queue) {
    std::unique_lock lock(queue->mutex);
    for (;;) {
        queue->posted.wait(lock, [&] { return !queue->calls.empty() || queue->closing; });
        // Reached with no calls only when closing, so every queued call has run before the thread
        // ends.
        if (queue->calls.empty()) return;
        Queue::Call call = std::move(queue->calls.front());
        queue->calls.pop_front();
        // Stores the posting time, not the start time, so busyFor() counts time spent queued too:
        // posted at 100 ms, started at 150 ms and read at 400 ms gives 300 ms.
        queue->running.store(call.posted.time_since_epoch().count());
        // Unlocked while the call runs, so post() and the destructor are not held up by a call the
        // server never answers.
        lock.unlock();
        call.run();
        // What the call captured goes before the next one runs.
        call.run = nullptr;
        queue->running.store(0);
        // Finished only after the captures are destroyed, so a waiter may free what they referred
        // to.
        call.pending->finish();
        lock.lock();
    }
}

}  // namespace vantrel
