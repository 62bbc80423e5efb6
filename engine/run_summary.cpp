/*
 * Formats the end of a run: durations, the length of the write phase, and the summary line. The
 * summary line is cut to kSummaryColumns by dropping its least needed figures first.
 */
#include "engine/run_summary.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <vector>

#include "engine/progress.h"

namespace vantrel {

std::string formatDuration(Clock::Duration d) {
    // A negative duration shows as zero, and the count is read as microseconds.
    const auto us = d.count() < 0 ? 0 : d.count();
    char text[48];
    // Under a minute the time is shown as seconds with one decimal, such as "4.1 s". Beyond that,
    // 125 s gives "2:05" and 3723 s gives "1:02:03".
    if (us < 60'000'000) {
        std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(us) / 1e6);
    } else {
        const long long total = us / 1'000'000;
        const long long h = total / 3600, m = total / 60 % 60, s = total % 60;
        if (h > 0)
            std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", h, m, s);
        else
            std::snprintf(text, sizeof text, "%lld:%02lld", m, s);
    }
    return text;
}

std::optional<Clock::Duration> writeTimeOf(const RunStats& stats, Clock::TimePoint start,
                                           Clock::TimePoint end) {
    // A writeStarted at or before start means no StartWrite happened in this run, so there is no
    // write time.
    if (stats.writeStarted > start) return end - stats.writeStarted;
    return std::nullopt;
}

std::string summaryLine(const RunSummary& run) {
    // Bytes come from the packet count, so a complete run shows the whole image length.
    const std::uint64_t bytes = bytesForPackets(run.packetsSent, run.totalPackets, run.imageLength);
    std::string name = outcomeName(run.outcome);
    // The cast to unsigned char keeps toupper defined for bytes above 127.
    if (!name.empty())
        name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));

    std::string head = name + ": ";
    if (run.outcome == RunOutcome::Updated) {
        head +=
            std::to_string(bytes) + " bytes in " + std::to_string(run.totalPackets) + " packets";
    } else {
        head += std::to_string(bytes) + " of " + std::to_string(run.imageLength) +
                " bytes, packet " + std::to_string(run.packetsSent) + " of " +
                std::to_string(run.totalPackets);
    }
    // Throughput counts only the write phase: discovery's fixed pauses say
    // nothing about the link.
    std::vector<std::string> tail{std::to_string(run.resendsAsked) + " resends",
                                  formatDuration(run.runTime)};
    // For example, 560 bytes over 2 s gives 280 B/s; with no write time or no bytes, no rate is
    // shown.
    if (run.writeTime && run.writeTime->count() > 0 && bytes > 0) {
        const double seconds = std::chrono::duration<double>(*run.writeTime).count();
        tail.push_back(std::to_string(std::llround(static_cast<double>(bytes) / seconds)) + " B/s");
    }
    // The least needed figures go first when the line would not fit.
    for (;;) {
        std::string line = head;
        for (const auto& part : tail) line += ", " + part;
        // The rate is dropped first, then the time, then the resends. If the head alone is too
        // long, substr cuts it at the column limit.
        if (line.size() <= kSummaryColumns || tail.empty()) return line.substr(0, kSummaryColumns);
        tail.pop_back();
    }
}

}  // namespace vantrel
