// Ctrl-C, SIGTERM and SIGHUP reach only the waiter, and nothing else is held
// back. Windows builds compile this file to no tests: its console events are
// no signals.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/console.h"

namespace vantrel {
namespace {

using Event = Interrupts::Event;

// Bounds every wait for the waiter thread, so that a fault fails the test
// instead of hanging it.
constexpr std::chrono::seconds kEventTimeout{10};

// What a waiter thread saw, in order.
class Seen {
public:
    void add(Event event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        }
        changed_.notify_all();
    }
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kEventTimeout, [&] { return events_.size() >= count; });
    }
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

TEST(Interrupts, OnlyTheSignalsItHandlesAreHeldBack) {
    Interrupts interrupts;
    sigset_t mask;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) EXPECT_EQ(sigismember(&mask, sig), 1) << sig;
    for (const int sig : {SIGUSR1, SIGUSR2, SIGQUIT, SIGALRM})
        EXPECT_EQ(sigismember(&mask, sig), 0) << sig << " keeps its usual effect";
}

// A hangup cancels like Ctrl-C, and the signal that ends a wait is no wake
// unless wake() sent it: one from elsewhere must not end the waiting and
// leave every later Ctrl-C unheard.
TEST(Interrupts, HangupInterruptsAndOnlyWakeEndsTheWaiting) {
    Interrupts interrupts;
    Seen seen;
    std::thread waiter([&] {
        for (;;) {
            const Event event = interrupts.wait();
            seen.add(event);
            if (event == Event::Woken) return;
        }
    });
    kill(getpid(), SIGHUP);
    ASSERT_TRUE(seen.waitFor(1));
    // The waiter has waited once: the wake signal is held back in its thread.
    pthread_kill(waiter.native_handle(), SIGUSR1);
    kill(getpid(), SIGINT);
    ASSERT_TRUE(seen.waitFor(2));
    interrupts.wake();
    ASSERT_TRUE(seen.waitFor(3));
    waiter.join();
    EXPECT_EQ(seen.events(),
              (std::vector<Event>{Event::Interrupt, Event::Interrupt, Event::Woken}));
}

TEST(Interrupts, AWakeBeforeTheWaitIsKept) {
    Interrupts interrupts;
    interrupts.wake();
    Event event = Event::Interrupt;
    std::thread waiter([&] { event = interrupts.wait(); });
    waiter.join();
    EXPECT_EQ(event, Event::Woken);
}

}  // namespace
}  // namespace vantrel

#endif  // _WIN32
