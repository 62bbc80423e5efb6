#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vantrel {

// A counter that threads wait on for a change, woken by whoever bumps it.
//
// bump() takes no lock and never blocks, so JACK's process thread may call
// it: one atomic add, plus a wake-up call to the kernel only while someone
// waits. Unlike std::atomic::wait, a wait here may carry a deadline, which
// every wait on the JACK server needs: a server that stops running our
// cycles must not hang the caller.
class WakeCounter {
public:
    using Clock = std::chrono::steady_clock;

    std::uint32_t value() const { return value_.load(std::memory_order_acquire); }

    // Adds one and wakes every waiter. Safe on a real-time thread.
    void bump() noexcept;

    // Returns once value() differs from `seen`.
    void waitChange(std::uint32_t seen) const;
    // The same, or false once `deadline` has passed with no change.
    bool waitChange(std::uint32_t seen, Clock::time_point deadline) const;

private:
    bool wait(std::uint32_t seen, const Clock::time_point* deadline) const;

    std::atomic<std::uint32_t> value_{0};
    mutable std::atomic<std::uint32_t> waiters_{0};
};

}  // namespace vantrel
