#pragma once

#include <functional>

#include "engine/clock.h"

namespace vantrel {

// Runs work after a delay: how simulated devices answer "later". The virtual
// clock runs it while time advances; a thread runs it on real time.
class Scheduler {
public:
    virtual ~Scheduler() = default;
    virtual void schedule(Clock::Duration delay, std::function<void()> work) = 0;
};

}  // namespace vantrel
