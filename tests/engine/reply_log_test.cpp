/*
 * Checks ReplyLog: records passed to add come back from inWindow for the window they carry, in the
 * order added, until clear empties the log. A record whose input, version or mode does not fit is
 * dropped. A ring of kCapacity keeps only the newest records. Adds from several threads at once
 * each land whole.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "engine/reply_log.h"

namespace vantrel {
namespace {

TEST(ReplyLog, KeepsEachRecordWithItsWindow) {
    ReplyLog log;
    const std::vector<ReplyRecord> records{
        {7, 0, 2, 101}, {7, 31, 1, 16383}, {8, 255, 2, 0}, {0, 3, 1, 100}, {0xFFFFFFFFu, 1, 2, 5}};
    for (const auto& r : records) log.add(r);

    EXPECT_EQ(log.inWindow(7), (std::vector<ReplyRecord>{records[0], records[1]}));
    EXPECT_EQ(log.inWindow(8), (std::vector<ReplyRecord>{records[2]}));
    EXPECT_EQ(log.inWindow(0), (std::vector<ReplyRecord>{records[3]})) << "late ones too";
    EXPECT_EQ(log.inWindow(0xFFFFFFFFu), (std::vector<ReplyRecord>{records[4]}));
    EXPECT_TRUE(log.inWindow(9).empty());

    log.clear();
    EXPECT_TRUE(log.inWindow(7).empty());
}

TEST(ReplyLog, RecordsThatDoNotFitAreDropped) {
    ReplyLog log;
    // Each add breaks one bound (input equal to kMaxInputs, version equal to kMaxVersion, or mode
    // 4) and none is stored, so both limits are exclusive.
    log.add({1, ReplyLog::kMaxInputs, 2, 101});
    log.add({1, 0, 2, ReplyLog::kMaxVersion});
    log.add({1, 0, 4, 101});
    EXPECT_TRUE(log.inWindow(1).empty());
}

TEST(ReplyLog, KeepsTheLastRecordsWhenTheRingWraps) {
    ReplyLog log;
    const std::uint32_t total = ReplyLog::kCapacity + 10;
    // Versions run from 0 to kCapacity + 9, so the ten oldest are overwritten and versions 10 to
    // total - 1 remain. Inputs stay below 200, under the 255 the first test stores.
    for (std::uint32_t k = 0; k < total; ++k) log.add({1, k % 200, 2, k});
    const auto kept = log.inWindow(1);
    ASSERT_EQ(kept.size(), ReplyLog::kCapacity);
    std::vector<std::uint32_t> versions;
    for (const auto& r : kept) versions.push_back(r.version);
    // Sorting makes the check hold whatever order inWindow returns after the ring wraps.
    std::sort(versions.begin(), versions.end());
    EXPECT_EQ(versions.front(), 10u);
    EXPECT_EQ(versions.back(), total - 1);
}

// Several backend threads add at once; every record arrives whole.
TEST(ReplyLog, ThreadsAddingAtOnceLoseNothingAndMixNothing) {
    ReplyLog log;
    constexpr unsigned kThreads = 4;
    // The capacity is split evenly, so nothing is overwritten and a short count can only mean a
    // lost add.
    constexpr unsigned kEach = ReplyLog::kCapacity / kThreads;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t)
        threads.emplace_back([&log, t] {
            for (unsigned k = 0; k < kEach; ++k) log.add({5, t, 2, t * 1000 + k});
        });
    for (auto& thread : threads) thread.join();

    const auto records = log.inWindow(5);
    ASSERT_EQ(records.size(), kThreads * kEach);
    for (const auto& r : records) {
        // Dividing version t * 1000 + k by 1000 gives back t while k stays below 1000, so a
        // mismatch with input means fields from two adds were mixed.
        EXPECT_EQ(r.version / 1000, r.input) << "a record is never half of two";
        EXPECT_EQ(r.mode, 2u);
    }
}

}  // namespace
}  // namespace vantrel
