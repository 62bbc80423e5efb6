#include "engine/system_clock.h"

#include <thread>

namespace vantrel {

SystemClock::SystemClock() : epoch_(std::chrono::steady_clock::now()) {}

Clock::TimePoint SystemClock::now() {
    return std::chrono::duration_cast<TimePoint>(std::chrono::steady_clock::now() - epoch_);
}

void SystemClock::sleepFor(Duration d) {
    std::this_thread::sleep_for(d);
}

void SystemClock::waitUntil(TimePoint deadline) {
    if (wakeup_.try_acquire_until(epoch_ + deadline)) pending_.store(false);
}

void SystemClock::wake() {
    // Only the caller that turns pending_ on releases, so the semaphore never
    // exceeds 1. A wake between the waiter's acquire and its clearing of
    // pending_ is not lost: the waiter re-checks what it waits for after return.
    if (!pending_.exchange(true)) wakeup_.release();
}

}  // namespace vantrel
