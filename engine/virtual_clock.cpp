/*
 * Keys events by time and then by sequence number, so work due at the same moment runs in the
 * order it was scheduled, and now_ never moves back. runUntil drives both sleepFor and waitUntil.
 */
#include "engine/virtual_clock.h"

namespace vantrel {

void VirtualClock::schedule(Duration delay, std::function<void()> work) {
    // A negative delay becomes zero, so work is never placed before now_. seq_ breaks ties between
    // equal times.
    if (delay < Duration::zero()) delay = Duration::zero();
    events_.emplace(std::make_pair(now_ + delay, seq_++), std::move(work));
}

void VirtualClock::runUntil(TimePoint t) {
    while (!events_.empty() && events_.begin()->first.first <= t) {
        // The node is removed before its work runs, so work that schedules new events cannot
        // disturb the loop's own iteration.
        auto node = events_.extract(events_.begin());
        if (node.key().first > now_) now_ = node.key().first;
        node.mapped()();
    }
    if (t > now_) now_ = t;
}

void VirtualClock::sleepFor(Duration d) {
    runUntil(now_ + d);
}

void VirtualClock::waitUntil(TimePoint deadline) {
    if (woken_) {
        woken_ = false;
        return;
    }
    if (!events_.empty() && events_.begin()->first.first <= deadline) {
        // Run the next moment's work, then let the caller look again.
        runUntil(events_.begin()->first.first);
        woken_ = false;
        return;
    }
    if (deadline > now_) now_ = deadline;
}

}  // namespace vantrel
