/*
 * Tests SysexJoiner.feed, which takes input pieces and calls back once per complete message. A
 * SysEx split over pieces is joined from F0 to F7, other messages pass through as they came, and
 * real-time bytes inside an open SysEx go out alone first. A status byte, a new F0, or running
 * past kMaxJoinedSysexBytes drops the open SysEx. feedAll copies each message out, since the
 * callback only sees a span.
 */
#include "midi/sysex_joiner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> feedAll(SysexJoiner& joiner, const std::vector<Bytes>& pieces) {
    std::vector<Bytes> out;
    for (const auto& piece : pieces)
        joiner.feed(piece, [&](std::span<const std::uint8_t> m) { out.emplace_back(m.begin(), m.end()); });
    return out;
}

struct Case {
    std::string name;
    std::vector<Bytes> pieces;
    std::vector<Bytes> expected;
};

TEST(SysexJoiner, PutsMessagesBackTogetherAndNeverHandsOnHalfOfOne) {
    const Bytes reply = {0xF0, 0x41, 0x42, 0x43, 0x44, 0x45, 0x01, 0x02, 0x01, 0x00, 0xF7};
    const std::vector<Case> cases = {
        {"whole messages pass as they came", {reply, {0x90, 0x51, 0x54}}, {reply, {0x90, 0x51, 0x54}}},
        {"a SysEx in three pieces",
         {{0xF0, 0x41, 0x42}, {0x43, 0x44, 0x45, 0x01}, {0x02, 0x01, 0x00, 0xF7}},
         {reply}},
        {"a piece of one byte each",
         {{0xF0}, {0x41}, {0x42}, {0x43}, {0x44}, {0x45}, {0x01}, {0x02}, {0x01}, {0x00}, {0xF7}},
         {reply}},
        {"real-time bytes inside go out on their own, first",
         {{0xF0, 0x41, 0x42, 0xF8}, {0x43, 0x44, 0x45, 0x01, 0x02, 0x01, 0x00, 0xF7}},
         {{0xF8}, reply}},
        {"a note cuts a SysEx short: the note goes on, the SysEx is dropped",
         {{0xF0, 0x41, 0x42}, {0x90, 0x51, 0x54}, {0x43, 0xF7}},
         {{0x90, 0x51, 0x54}, {0x43, 0xF7}}},
        {"a status byte inside a piece cuts it short",
         {{0xF0, 0x41, 0x42}, {0x43, 0x90, 0x51, 0x54}},
         {{0x90, 0x51, 0x54}}},
        {"a new F0 starts over", {{0xF0, 0x41}, {0xF0, 0x42, 0xF7}}, {{0xF0, 0x42, 0xF7}}},
        {"two messages in one piece, the second left open and finished later",
         {{0xF0, 0x01, 0xF7, 0xF0, 0x02}, {0x03, 0xF7}},
         {{0xF0, 0x01, 0xF7}, {0xF0, 0x02, 0x03, 0xF7}}},
        {"empty pieces are nothing", {{}, {0xF0, 0x01}, {}, {0xF7}}, {{0xF0, 0x01, 0xF7}}},
    };
    for (const auto& c : cases) {
        SysexJoiner joiner;
        EXPECT_EQ(feedAll(joiner, c.pieces), c.expected) << c.name;
    }
}

TEST(SysexJoiner, AStreamWithoutEndIsBoundedAndDropped) {
    SysexJoiner joiner;
    Bytes start = {0xF0};
    std::vector<Bytes> out;
    const auto keep = [&](std::span<const std::uint8_t> m) { out.emplace_back(m.begin(), m.end()); };
    joiner.feed(start, keep);
    const Bytes chunk(1024, 0x11);
    // sent steps by 1024 while it is at most the limit, so more than kMaxJoinedSysexBytes bytes
    // follow the F0 in all.
    for (std::size_t sent = 0; sent <= SysexJoiner::kMaxJoinedSysexBytes; sent += chunk.size())
        joiner.feed(chunk, keep);
    joiner.feed(Bytes{0xF7}, keep);
    EXPECT_TRUE(out.empty());
    // The closing F7 ends the oversized message without delivering it and leaves nothing pending.
    EXPECT_FALSE(joiner.pending());
    // What follows is whole again.
    joiner.feed(Bytes{0xF0, 0x01, 0xF7}, keep);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (Bytes{0xF0, 0x01, 0xF7}));
}

}  // namespace
}  // namespace vantrel
