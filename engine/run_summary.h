#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/clock.h"
#include "engine/upgrade.h"

namespace vantrel {

// The one line that ends a run, in the terminal and in the window: it fits
// this many columns, whatever the figures, so that it never wraps on a
// standard terminal.
inline constexpr std::size_t kSummaryColumns = 80;

struct RunSummary {
    RunOutcome outcome = RunOutcome::Updated;
    std::uint32_t packetsSent = 0;
    std::uint32_t totalPackets = 0;
    std::uint32_t imageLength = 0;
    std::uint32_t resendsAsked = 0;
    Clock::Duration runTime{};
    // From StartWrite to the end; none when nothing was written.
    std::optional<Clock::Duration> writeTime;
};

// "1.2 s", "2:05", "1:02:03": short and stable enough for a summary.
std::string formatDuration(Clock::Duration d);

// How long the write phase of a run from `start` to `end` took: from its
// StartWrite on; none when nothing was written.
std::optional<Clock::Duration> writeTimeOf(const RunStats& stats, Clock::TimePoint start,
                                           Clock::TimePoint end);

// "Updated: 65536 bytes in 2341 packets, 0 resends, 4.1 s, 36755 B/s", or for a
// run that did not complete "Stalled: 560 of 65536 bytes, packet 20 of 2341, ...".
std::string summaryLine(const RunSummary& run);

}  // namespace vantrel
