/*
 * Turns packet counts into image bytes and estimates throughput and time left from timed samples
 * of packets sent. setImage fixes the packet total and image length and clears the samples. sample
 * keeps the first and latest point of the current transfer. estimate measures the bytes moved
 * between those two points over the time between them.
 */
#include "engine/progress.h"

#include <algorithm>

#include "engine/protocol.h"

namespace vantrel {

std::uint64_t bytesForPackets(std::uint32_t packets, std::uint32_t totalPackets,
                              std::uint32_t imageLength) {
    // A total of 0 gives 0 even for a count of 0. For a 70-byte image in 3 packets, counts 3 and
    // above give 70.
    if (packets >= totalPackets) return totalPackets == 0 ? 0 : imageLength;
    // The 64-bit product cannot overflow, and the cap trims the last packet: 2 packets of that
    // image give 56.
    return std::min<std::uint64_t>(std::uint64_t{packets} * kImageBytesPerPacket, imageLength);
}

ProgressEstimator::ProgressEstimator(Clock::Duration minWindow) : minWindow_(minWindow) {}

void ProgressEstimator::setImage(std::uint32_t totalPackets, std::uint32_t imageLength) {
    totalPackets_ = totalPackets;
    imageLength_ = imageLength;
    restart();
}

void ProgressEstimator::restart() {
    first_.reset();
    last_ = {};
}

void ProgressEstimator::sample(Clock::TimePoint when, std::uint32_t packets) {
    // Clearing on zero keeps first_ unset until a packet has gone, so estimate() then reports
    // bytes but no rate.
    if (packets == 0) {
        restart();
        return;
    }
    const Sample now{when, packets};
    // A count that went back belongs to a transfer that started over.
    if (!first_ || packets < last_.packets) first_ = now;
    last_ = now;
}

std::uint64_t ProgressEstimator::bytesFor(std::uint32_t packets) const {
    return bytesForPackets(packets, totalPackets_, imageLength_);
}

ProgressEstimate ProgressEstimator::estimate() const {
    ProgressEstimate e;
    e.bytesTotal = bytesFor(totalPackets_);
    e.bytesDone = bytesFor(last_.packets);
    if (!first_) return e;

    const Clock::Duration span = last_.when - first_->when;
    // first_ is reset whenever the count drops, so last_ never holds fewer packets than first_ and
    // this cannot underflow.
    const std::uint64_t moved = e.bytesDone - bytesFor(first_->packets);
    if (span < minWindow_ || span <= Clock::Duration::zero() || moved == 0) return e;

    // For example, 560 bytes over 0.5 s gives 1120 B/s; 1680 bytes left then gives 1.5 s.
    const double rate = static_cast<double>(moved) / std::chrono::duration<double>(span).count();
    e.bytesPerSecond = rate;
    const double secondsLeft = static_cast<double>(e.bytesTotal - e.bytesDone) / rate;
    e.timeLeft = std::chrono::ceil<Clock::Duration>(std::chrono::duration<double>(secondsLeft));
    return e;
}

}  // namespace vantrel
