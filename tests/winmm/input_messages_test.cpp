/*
 * Each test walks a table of labelled cases, and SCOPED_TRACE puts the label on any failure. Short
 * messages are checked both ways: a word is unpacked, then the bytes are packed again and compared
 * with the word masked to their length. The assembler cases feed buffers, in order, to a new
 * assembler and keep only the feeds that return a whole message, so each case states exactly which
 * messages survive.
 */
#include "midi/winmm/input_messages.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

// How the WinMM backend turns what a driver hands over into messages: short
// messages packed into one word, and SysEx spread over receive buffers.

namespace vantrel::winmm {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One case: a label, the word as the driver hands it over (status in the lowest byte, so
// 0x00003C90 reads 90 3C 00), and the bytes expected from it.
struct ShortCase {
    const char* what;
    std::uint32_t packed;
    Bytes bytes;  // empty: not a short message
};

TEST(ShortMessages, AreCutToTheLengthTheirStatusCallsFor) {
    const ShortCase cases[] = {
        {"Note On with velocity 0 keeps its three bytes", 0x00003C90, {0x90, 0x3C, 0x00}},
        {"bytes above the length are ignored", 0x7F0105C0, {0xC0, 0x05}},
        {"channel pressure", 0x00002AD3, {0xD3, 0x2A}},
        {"pitch bend", 0x00400EE1, {0xE1, 0x0E, 0x40}},
        {"time code quarter frame", 0x000011F1, {0xF1, 0x11}},
        {"song position", 0x000201F2, {0xF2, 0x01, 0x02}},
        {"tune request", 0x000000F6, {0xF6}},
        {"active sensing", 0x000000FE, {0xFE}},
        {"no status byte", 0x00003C10, {}},
        {"SysEx start is no short message", 0x000000F0, {}},
        {"undefined F4", 0x000000F4, {}},
    };
    for (const ShortCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shortMessageBytes(c.packed), c.bytes);
        // Cases with no expected bytes are only checked for unpacking, since packing an empty
        // vector is refused anyway.
        if (c.bytes.empty()) continue;
        // Packing gives back the word, without the bytes beyond the length.
        const std::uint32_t mask = c.bytes.size() == 3   ? 0xFFFFFF
                                   : c.bytes.size() == 2 ? 0xFFFF
                                                         : 0xFF;
        // Worked: 0x7F0105C0 unpacks to {0xC0, 0x05}. Two bytes give the mask 0xFFFF, so packing
        // must return 0x05C0 and drop the 0x7F01 above it.
        EXPECT_EQ(packShortMessage(c.bytes), c.packed & mask);
    }
}

// Each entry breaks one rule: nothing at all, a Note On missing its third byte, a program change
// with one byte too many, a SysEx, no status byte, or four bytes.
TEST(ShortMessages, PackingRefusesWhatIsNotOneShortMessage) {
    const Bytes refused[] = {
        {},
        {0x90, 0x3C},
        {0xC0, 0x05, 0x00},
        {0xF0, 0x01, 0xF7},
        {0x3C, 0x40},
        {0x90, 0x3C, 0x40, 0x00},
    };
    for (const Bytes& bytes : refused) EXPECT_EQ(packShortMessage(bytes), std::nullopt);
}

struct AssemblyCase {
    const char* what;
    std::vector<Bytes> chunks;    // buffers in the order handed back
    std::vector<Bytes> messages;  // what comes out, in order
};

TEST(SysExAssembler, JoinsBuffersIntoWholeMessagesAndDropsBrokenOnes) {
    const AssemblyCase cases[] = {
        {"one buffer, one message", {{0xF0, 0x01, 0xF7}}, {{0xF0, 0x01, 0xF7}}},
        {"a message over three buffers",
         {{0xF0, 0x01}, {0x02, 0x03}, {0x04, 0xF7}},
         {{0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7}}},
        {"a continuation with no start is dropped",
         {{0x02, 0xF7}, {0xF0, 0x05, 0xF7}},
         {{0xF0, 0x05, 0xF7}}},
        {"a new start drops the unfinished message",
         {{0xF0, 0x01}, {0xF0, 0x06, 0xF7}},
         {{0xF0, 0x06, 0xF7}}},
        {"empty buffers change nothing",
         {{0xF0, 0x01}, {}, {0x02, 0xF7}},
         {{0xF0, 0x01, 0x02, 0xF7}}},
    };
    for (const AssemblyCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new assembler for each case, so no unfinished message carries over from the case
        // before.
        SysExAssembler assembler;
        std::vector<Bytes> out;
        for (const Bytes& chunk : c.chunks)
            if (auto message = assembler.feed(chunk)) out.push_back(*message);
        EXPECT_EQ(out, c.messages);
    }
}

TEST(SysExAssembler, DropsAMessageLongerThanItsLimitAndWhatFollowsOfIt) {
    SysExAssembler assembler;
    Bytes chunk(256, 0x11);
    chunk.front() = 0xF0;
    EXPECT_EQ(assembler.feed(chunk), std::nullopt);
    chunk.front() = 0x11;
    // The loop runs while fed is at most kMaxLength and adds 256 each round, so the bytes fed have
    // passed kMaxLength before the closing buffer arrives.
    for (std::size_t fed = 256; fed <= SysExAssembler::kMaxLength; fed += chunk.size())
        EXPECT_EQ(assembler.feed(chunk), std::nullopt);
    // The end of the over-long message gives nothing either: its tail is dropped with it.
    EXPECT_EQ(assembler.feed(Bytes{0x12, 0xF7}), std::nullopt);
    // A fresh start right after the dropped tail is assembled normally, so the assembler is ready
    // again.
    EXPECT_EQ(assembler.feed(Bytes{0xF0, 0x07, 0xF7}), (Bytes{0xF0, 0x07, 0xF7}));
}

TEST(SysExAssembler, ClearDropsTheUnfinishedMessage) {
    SysExAssembler assembler;
    EXPECT_EQ(assembler.feed(Bytes{0xF0, 0x01}), std::nullopt);
    assembler.clear();
    // After clear this continuation has no start to join, so it is dropped like any continuation
    // without a start.
    EXPECT_EQ(assembler.feed(Bytes{0x02, 0xF7}), std::nullopt);
}

}  // namespace
}  // namespace vantrel::winmm
