/*
 * Keeps a map of work keyed by due time and a sequence number, guarded by one mutex. schedule()
 * inserts into it and notifies; the thread started in the constructor waits until the earliest
 * entry is due and then runs it. stop() sets the flag, empties the map and joins the thread.
 */
#include "engine/thread_scheduler.h"

namespace vantrel {

ThreadScheduler::ThreadScheduler() : thread_([this] { loop(); }) {}

ThreadScheduler::~ThreadScheduler() {
    stop();
}

void ThreadScheduler::schedule(Clock::Duration delay, std::function<void()> work) {
    const auto due = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        queue_.emplace(std::make_pair(due, seq_++), std::move(work));
    }
    changed_.notify_one();
}

void ThreadScheduler::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    changed_.notify_one();
    // A thread cannot join itself, so when stop() is called from running work it only sets the
    // flag, and the loop ends once that work returns.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ThreadScheduler::loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (queue_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const auto due = queue_.begin()->first.first;
        if (std::chrono::steady_clock::now() < due) {
            changed_.wait_until(lock, due);
            continue;
        }
        auto work = std::move(queue_.begin()->second);
        queue_.erase(queue_.begin());
        // Work runs with the lock released, so it can call schedule() or stop() without
        // deadlocking on mutex_.
        lock.unlock();
        work();
        lock.lock();
    }
}

}  // namespace vantrel
