#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "engine/clock.h"

namespace vantrel {

// Image bytes carried by the first `packets` of the `totalPackets` DataPackets
// of an image of `imageLength` bytes: 28 in each packet but the last, which
// carries only what is left. A count at or past `totalPackets` is the whole
// image, so a bar at its end and a summary agree on the byte count.
std::uint64_t bytesForPackets(std::uint32_t packets, std::uint32_t totalPackets,
                              std::uint32_t imageLength);

// Below this much write time a rate is mostly noise.
inline constexpr Clock::Duration kDefaultMinRateWindow = std::chrono::milliseconds(500);

struct ProgressEstimate {
    std::uint64_t bytesDone = 0;
    std::uint64_t bytesTotal = 0;
    // Both known once the samples span the minimum window and bytes have moved.
    std::optional<double> bytesPerSecond;
    // Rounded up, so that a zero means nothing is left.
    std::optional<Clock::Duration> timeLeft;
};

// Throughput and time left of one transfer, from (time, packets sent)
// samples. The rate counts from the first sample with a packet sent, so that
// the time spent finding the device does not drag it down.
class ProgressEstimator {
public:
    explicit ProgressEstimator(Clock::Duration minWindow = kDefaultMinRateWindow);

    // A new image: forgets the samples.
    void setImage(std::uint32_t totalPackets, std::uint32_t imageLength);
    // Forgets the samples; the image stays.
    void restart();
    // A count of 0, or one below the last, starts a new transfer.
    void sample(Clock::TimePoint when, std::uint32_t packets);

    ProgressEstimate estimate() const;

private:
    struct Sample {
        Clock::TimePoint when{};
        std::uint32_t packets = 0;
    };

    std::uint64_t bytesFor(std::uint32_t packets) const;

    Clock::Duration minWindow_;
    std::uint32_t totalPackets_ = 0;
    std::uint32_t imageLength_ = 0;
    std::optional<Sample> first_;
    Sample last_;
};

}  // namespace vantrel
