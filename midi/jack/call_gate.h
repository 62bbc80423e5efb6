#pragma once

#include <atomic>
#include <functional>
#include <utility>

#include "midi/jack/wake_counter.h"

namespace vantrel {

// Calls that libjack's threads make into code a client's owner holds, and
// that the owner must be able to stop, and to know stopped, before it goes:
// even when a server that no longer answers leaves those threads running.
//
// pass() takes no lock and never waits, so JACK's process thread may use
// it: a few atomic operations, and a wake-up call to the kernel only while
// a thread waits in close() or awaitIdle().
class CallGate {
public:
    // Runs `f` unless the gate has been closed.
    template <class F>
    void pass(F&& f) noexcept {
        inside_.fetch_add(1, std::memory_order_seq_cst);
        if (open_.load(std::memory_order_seq_cst)) std::forward<F>(f)();
        inside_.fetch_sub(1, std::memory_order_seq_cst);
        left_.bump();
    }

    // No pass() runs anything from here on; returns once none is running.
    void close();
    // Returns once no pass() is under way.
    void awaitIdle() const;

private:
    std::atomic<bool> open_{true};
    std::atomic<unsigned> inside_{0};
    WakeCounter left_;
};

// A callback that its owner may replace while other threads call it.
// call() never waits; set() returns only once no call of the callback it
// replaced is under way, so whatever that one used may go.
class NotifierSlot {
public:
    NotifierSlot() = default;
    ~NotifierSlot();
    NotifierSlot(const NotifierSlot&) = delete;
    NotifierSlot& operator=(const NotifierSlot&) = delete;

    // An empty `notify` clears the slot.
    void set(std::function<void()> notify);
    // Any thread; the callback must not block.
    void call() noexcept;

private:
    std::atomic<std::function<void()>*> current_{nullptr};
    CallGate calls_;
};

}  // namespace vantrel
