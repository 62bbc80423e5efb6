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

namespace vantrel {

// Runs scheduled work on one thread of its own, on real time, in order of due
// time (work due at the same time in the order it was scheduled). Being one
// thread, it also serialises everything it runs: a device model driven only
// from here needs no lock.
class ThreadScheduler final : public Scheduler {
public:
    ThreadScheduler();
    ~ThreadScheduler() override;
    ThreadScheduler(const ThreadScheduler&) = delete;
    ThreadScheduler& operator=(const ThreadScheduler&) = delete;

    // Callable from any thread, also from work it runs; never blocks on work.
    void schedule(Clock::Duration delay, std::function<void()> work) override;

    // Drops the work not yet due, waits for the work that runs, and ends the
    // thread. Later schedule() calls are ignored.
    void stop();

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    void loop();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::pair<TimePoint, std::uint64_t>, std::function<void()>> queue_;
    std::uint64_t seq_ = 0;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

}  // namespace vantrel
