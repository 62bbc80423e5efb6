/*
 * Tests bytesForPackets, which turns a count of sent packets into bytes while letting the last
 * packet be short. It also tests ProgressEstimator, which takes timed packet counts for the image
 * set by setImage. The estimator yields bytes done and bytes total, and, once the samples span
 * enough time, a rate and the time left. Per the cases, a full packet counts 28 bytes. The rate is
 * bytes moved since the first sample of the current run divided by elapsed seconds, and the time
 * left is remaining bytes over that rate, in microseconds rounded up.
 */
#include "engine/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace vantrel {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(BytesForPackets, CountsTheShortLastPacketAsWhatIsLeft) {
    struct Case {
        const char* what;
        std::uint32_t packets, totalPackets, imageLength;
        std::uint64_t bytes;
    };
    // Bytes are packets times 28, capped at the image length: 100 bytes in 4 packets gives 28, 56,
    // 84, then 100 for a last packet of 16. A total of 0 gives 0 whatever the count.
    const Case cases[] = {
        {"no image", 0, 0, 0, 0},
        {"no image, packets counted anyway", 3, 0, 0, 0},
        {"nothing sent", 0, 4, 100, 0},
        {"one full packet", 1, 4, 100, 28},
        {"all but the last", 3, 4, 100, 84},
        {"the last packet carries only 16 bytes", 4, 4, 100, 100},
        {"a count past the end is the whole image", 5, 4, 100, 100},
        {"a one-byte image", 1, 1, 1, 1},
        {"a last packet that is full", 2, 2, 56, 56},
        {"one byte into the second packet", 1, 2, 29, 28},
        {"2,341 packets, one short of the end", 2340, 2341, 65536, 65520},
        {"2,341 packets, at the end", 2341, 2341, 65536, 65536},
        {"the protocol's largest image, one short", 2097150, 2097151, 58720228, 58720200},
        {"no 32-bit wrap", 0xFFFF'FFFEu, 0xFFFF'FFFFu, 0xFFFF'FFFFu, 0xFFFF'FFFFull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // In the last case, 0xFFFFFFFE times 28 needs more than 32 bits, so the product must be
        // formed wide before the cap brings it back to 0xFFFFFFFF.
        EXPECT_EQ(bytesForPackets(c.packets, c.totalPackets, c.imageLength), c.bytes);
    }
}

TEST(ProgressEstimator, RateAndTimeLeftFromSamples) {
    struct Sample {
        std::int64_t ms;
        std::uint32_t packets;
    };
    struct Case {
        const char* what;
        std::uint32_t totalPackets, imageLength;
        std::vector<Sample> samples;
        std::uint64_t bytesDone;
        std::optional<double> bytesPerSecond;
        std::optional<std::int64_t> usLeft;
    };
    // With the default window, samples 499 ms apart give no rate and 500 ms apart do. That gives
    // 56 bytes per second with 44 bytes left, so 44/56 s is 785714.28 µs, rounded up to 785715.
    const Case cases[] = {
        {"no samples", 4, 100, {}, 0, {}, {}},
        {"one sample", 4, 100, {{0, 1}}, 28, {}, {}},
        {"samples closer than the window", 4, 100, {{0, 1}, {499, 2}}, 56, {}, {}},
        {"at the window", 4, 100, {{0, 1}, {500, 2}}, 56, 56.0, 785715},
        {"steady: 56 bytes in a second, 16 left", 4, 100, {{0, 1}, {1000, 3}}, 84, 56.0, 285715},
        {"the short last packet counts 16 bytes, nothing left",
         4,
         100,
         {{0, 1}, {1000, 4}},
         100,
         72.0,
         0},
        {"the rate counts from the first packet, not from the start",
         4,
         100,
         {{5000, 1}, {5000 + 1000, 3}},
         84,
         56.0,
         285715},
        {"a count that went back starts over",
         4,
         100,
         {{0, 1}, {1000, 3}, {2000, 1}, {2600, 2}},
         56,
         28.0 / 0.6,
         942858},
        {"a count of 0 starts over", 4, 100, {{0, 1}, {1000, 3}, {1100, 0}, {1200, 1}}, 28, {}, {}},
        {"no bytes moved: a stall has no rate", 4, 100, {{0, 2}, {5000, 2}}, 56, {}, {}},
        {"a repeated count keeps the first sample",
         4,
         100,
         {{0, 1}, {600, 1}, {1000, 3}},
         84,
         56.0,
         285715},
        {"hours left", 2341, 65536, {{0, 1}, {1000, 2}}, 56, 28.0, 2338571429},
    };
    // A count lower than the last, or 0, discards the earlier samples. After going back to 1 at
    // 2000 ms, a count of 2 at 2600 ms gives 28 bytes in 0.6 s, so 44 bytes left take 942858 µs. A
    // repeated count keeps the earlier sample as the start. In the hours case, 65480 bytes at 28
    // per second take 2338571429 µs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProgressEstimator estimator;
        estimator.setImage(c.totalPackets, c.imageLength);
        for (const auto& s : c.samples) estimator.sample(milliseconds(s.ms), s.packets);
        const ProgressEstimate e = estimator.estimate();
        EXPECT_EQ(e.bytesDone, c.bytesDone);
        EXPECT_EQ(e.bytesTotal, c.imageLength);
        ASSERT_EQ(e.bytesPerSecond.has_value(), c.bytesPerSecond.has_value());
        if (c.bytesPerSecond) {
            EXPECT_DOUBLE_EQ(*e.bytesPerSecond, *c.bytesPerSecond);
        }
        ASSERT_EQ(e.timeLeft.has_value(), c.usLeft.has_value());
        if (c.usLeft) {
            EXPECT_EQ(e.timeLeft->count(), *c.usLeft);
        }
    }
}

TEST(ProgressEstimator, ANewImageForgetsTheSamplesOfTheLastOne) {
    // The constructor argument is the window; 0 here, so any two samples at different times give a
    // rate.
    ProgressEstimator estimator(milliseconds(0));
    estimator.setImage(4, 100);
    estimator.sample(milliseconds(0), 1);
    estimator.sample(milliseconds(1000), 3);
    ASSERT_TRUE(estimator.estimate().bytesPerSecond);

    // A new image drops the old image's samples, leaving 0 bytes done and no rate until new
    // samples come.
    estimator.setImage(10, 280);
    const ProgressEstimate e = estimator.estimate();
    EXPECT_EQ(e.bytesDone, 0u);
    EXPECT_EQ(e.bytesTotal, 280u);
    EXPECT_FALSE(e.bytesPerSecond);
    EXPECT_FALSE(e.timeLeft);
}

TEST(ProgressEstimator, NoRateFromSamplesAtOneInstantEvenWithoutAWindow) {
    ProgressEstimator estimator(microseconds(0));
    estimator.setImage(4, 100);
    // Even with a zero window, two samples at one instant have no elapsed time to divide by.
    estimator.sample(microseconds(7), 1);
    estimator.sample(microseconds(7), 2);
    EXPECT_FALSE(estimator.estimate().bytesPerSecond);
}

}  // namespace
}  // namespace vantrel
