#pragma once

#include <atomic>
#include <semaphore>

#include "engine/clock.h"

namespace vantrel {

// Real time on the steady clock. wake() never blocks: it releases a semaphore
// at most once until the waiter has taken it.
class SystemClock final : public Clock {
public:
    SystemClock();
    TimePoint now() override;
    void sleepFor(Duration d) override;
    void waitUntil(TimePoint deadline) override;
    void wake() override;

private:
    std::chrono::steady_clock::time_point epoch_;
    std::atomic<bool> pending_{false};
    std::binary_semaphore wakeup_{0};
};

}  // namespace vantrel
