#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "engine/clock.h"
#include "engine/scheduler.h"

namespace vantrel {

// Discrete-event time for tests: pauses advance time at once and run the work
// scheduled up to then, in order. Single-threaded.
class VirtualClock final : public Clock, public Scheduler {
public:
    TimePoint now() override { return now_; }
    void sleepFor(Duration d) override;
    void waitUntil(TimePoint deadline) override;
    void wake() override { woken_ = true; }

    void schedule(Duration delay, std::function<void()> work) override;

    // Runs everything scheduled up to now + d.
    void advance(Duration d) { sleepFor(d); }
    std::size_t pending() const { return events_.size(); }

private:
    void runUntil(TimePoint t);

    TimePoint now_{0};
    bool woken_ = false;
    std::uint64_t seq_ = 0;
    std::map<std::pair<TimePoint, std::uint64_t>, std::function<void()>> events_;
};

}  // namespace vantrel
