/*
 * The worker's half of ArmedReply. arm copies the cases into the fixed buffers and then publishes
 * them through the state, and disarm takes the arming back and reports which case, if any, fired.
 */
#include "midi/jack/armed_reply.h"

#include <algorithm>

namespace vantrel {

bool ArmedReply::arm(std::uint32_t session, std::span<const MidiBackend::ArmedCase> cases) {
    // Arming only from Idle keeps the buffers from being rewritten while the process thread may
    // still read them.
    if (abandoned_.load() || state_.load(std::memory_order_acquire) != kIdle || cases.empty() ||
        cases.size() > kMaxCases)
        return false;
    for (const auto& c : cases)
        if (c.trigger.empty() || c.reply.empty() || c.trigger.size() > kMaxBytes ||
            c.reply.size() > kMaxBytes)
            return false;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        Case& to = cases_[k];
        std::copy(cases[k].trigger.begin(), cases[k].trigger.end(), to.trigger.begin());
        std::copy(cases[k].reply.begin(), cases[k].reply.end(), to.reply.begin());
        to.triggerSize = cases[k].trigger.size();
        to.replySize = cases[k].reply.size();
    }
    count_ = cases.size();
    // Relaxed is enough here, because the release store of the state below publishes this value
    // too.
    session_.store(session, std::memory_order_relaxed);
    // Publishes the bytes: the process thread reads them only after it has
    // seen this.
    state_.store(kArmed, std::memory_order_release);
    return true;
}

std::optional<std::size_t> ArmedReply::disarm() {
    const auto deadline = WakeCounter::Clock::now() + kReleaseWait;
    for (;;) {
        // Read before the state, so that a release happening in between still changes the value
        // waitChange waits on.
        const std::uint32_t seen = released_.value();
        std::uint32_t state = state_.load(std::memory_order_acquire);
        if (state == kIdle) return std::nullopt;
        if (state == kArmed) {
            // A compare-exchange is used because the process thread may claim Busy at this moment;
            // if it does, the loop looks again.
            if (state_.compare_exchange_strong(state, kIdle, std::memory_order_acq_rel))
                return std::nullopt;
            continue;
        }
        if (state == kBusy) {
            if (!released_.waitChange(seen, deadline)) {
                abandoned_.store(true);
                return std::nullopt;
            }
            continue;
        }
        // State kFired + k means case k's reply left: 4 gives case 1.
        state_.store(kIdle, std::memory_order_release);
        return state - kFired;
    }
}

}  // namespace vantrel
