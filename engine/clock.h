#pragma once

#include <chrono>

namespace vantrel {

// Every pause and time-out of the engine goes through a Clock, so that tests
// can run whole upgrades on virtual time.
class Clock {
public:
    using Duration = std::chrono::microseconds;
    // Time since the clock's own epoch; only differences are meaningful.
    using TimePoint = std::chrono::microseconds;

    virtual ~Clock() = default;

    virtual TimePoint now() = 0;

    // A plain pause of the calling thread.
    virtual void sleepFor(Duration d) = 0;

    // Sleeps until wake() is called or `deadline` has passed, whichever comes
    // first. A wake() that came before this call makes it return at once. May
    // return early without cause: callers re-check what they wait for.
    virtual void waitUntil(TimePoint deadline) = 0;

    // Ends the current or the next waitUntil. Callable from any thread; never
    // blocks.
    virtual void wake() = 0;
};

}  // namespace vantrel
