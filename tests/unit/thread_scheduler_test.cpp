/*
 * Tests ThreadScheduler, which runs callbacks on its own thread once their delay has passed.
 * Earlier due times run first, and equal due times run in the order scheduled. stop discards
 * pending work and anything scheduled afterwards, without waiting for it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "engine/thread_scheduler.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

TEST(ThreadScheduler, RunsWorkInOrderOfDueTimeThenOfScheduling) {
    ThreadScheduler scheduler;
    std::mutex mutex;
    std::vector<int> order;
    std::promise<void> done;
    // The mutex guards order because the callbacks run on the scheduler's thread.
    auto record = [&](int n) {
        return [&, n] {
            std::lock_guard lock(mutex);
            order.push_back(n);
        };
    };
    // Scheduled first but due last; its promise marks the end of the run, and by then every
    // earlier-due job has run.
    scheduler.schedule(30ms, [&] {
        record(4)();
        done.set_value();
    });
    scheduler.schedule(10ms, record(2));
    scheduler.schedule(10ms, record(3));
    scheduler.schedule(0ms, record(1));
    done.get_future().wait();
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(ThreadScheduler, StopDropsPendingWorkAndLaterSchedules) {
    ThreadScheduler scheduler;
    std::atomic<int> ran{0};
    std::promise<void> started;
    scheduler.schedule(0ms, [&] {
        ++ran;
        started.set_value();
    });
    // Waiting here makes sure the first job ran before stop, so the final count of 1 is that job
    // alone.
    started.get_future().wait();
    scheduler.schedule(1h, [&] { ++ran; });
    scheduler.stop();  // must not wait an hour
    scheduler.schedule(0ms, [&] { ++ran; });
    EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace vantrel
