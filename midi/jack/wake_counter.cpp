#include "midi/jack/wake_counter.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <climits>
#include <ctime>

namespace vantrel {

namespace {

// The kernel waits on the counter's own 32 bits.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

long futex(const std::atomic<std::uint32_t>& word, int op, std::uint32_t value,
           const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word), op, value, timeout,
                   nullptr, 0);
}

timespec toTimespec(WakeCounter::Clock::duration d) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - seconds);
    return {static_cast<time_t>(seconds.count()), static_cast<long>(nanos.count())};
}

}  // namespace

void WakeCounter::bump() noexcept {
    // Sequentially consistent on both sides: either the waiter sees the new
    // value before it sleeps, or this sees the waiter and wakes it.
    value_.fetch_add(1, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) != 0)
        futex(value_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

void WakeCounter::waitChange(std::uint32_t seen) const {
    wait(seen, nullptr);
}

bool WakeCounter::waitChange(std::uint32_t seen, Clock::time_point deadline) const {
    return wait(seen, &deadline);
}

bool WakeCounter::wait(std::uint32_t seen, const Clock::time_point* deadline) const {
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    bool changed = true;
    while (value_.load(std::memory_order_seq_cst) == seen) {
        timespec left{};
        if (deadline) {
            const auto remaining = *deadline - Clock::now();
            if (remaining <= Clock::duration::zero()) {
                changed = false;
                break;
            }
            left = toTimespec(remaining);
        }
        // The kernel sleeps only while the value is still `seen`; a wake-up,
        // a change, a signal or the time-out all bring us back to look again.
        futex(value_, FUTEX_WAIT_PRIVATE, seen, deadline ? &left : nullptr);
    }
    waiters_.fetch_sub(1, std::memory_order_seq_cst);
    return changed;
}

}  // namespace vantrel
