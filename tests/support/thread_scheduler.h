#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "engine/scheduler.h"

namespace vantrel::test {

// Runs scheduled work on a thread of its own, on real time: how a simulated
// device answers while the engine runs on a real clock. Work runs one piece at
// a time, in order of due time, with no lock held, so it may schedule more.
// Work still pending at destruction is dropped.
class ThreadScheduler final : public Scheduler {
public:
    ThreadScheduler() : thread_([this] { run(); }) {}

    ~ThreadScheduler() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_one();
        thread_.join();
    }

    ThreadScheduler(const ThreadScheduler&) = delete;
    ThreadScheduler& operator=(const ThreadScheduler&) = delete;

    void schedule(Clock::Duration delay, std::function<void()> work) override {
        if (delay < Clock::Duration::zero()) delay = Clock::Duration::zero();
        {
            std::lock_guard lock(mutex_);
            work_.emplace(std::make_pair(Steady::now() + delay, seq_++), std::move(work));
        }
        changed_.notify_one();
    }

private:
    using Steady = std::chrono::steady_clock;

    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (work_.empty()) {
                changed_.wait(lock);
                continue;
            }
            const auto due = work_.begin()->first.first;
            if (Steady::now() < due) {
                changed_.wait_until(lock, due);
                continue;
            }
            auto node = work_.extract(work_.begin());
            lock.unlock();
            node.mapped()();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::uint64_t seq_ = 0;
    std::map<std::pair<Steady::time_point, std::uint64_t>, std::function<void()>> work_;
    std::thread thread_;  // last: starts once the members above exist
};

}  // namespace vantrel::test
