/*
 * Tests the wire-format functions on fixed byte examples written as hex text. packetCount splits
 * an image into packets of kImageBytesPerPacket bytes. buildStartWrite and buildDataPacket put
 * packet counts into three 7-bit bytes, high byte first. A data packet frames its image bytes as
 * 7-bit groups behind a two-byte checksum. matchProbeReply parses a ten-byte reply into version
 * and mode, deviceVersionText formats a version, and shortMessageWord turns a three-byte message
 * into a word compared against the pacing-note constants.
 */
#include "engine/protocol.h"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// "F0 51 54" -> {0xF0, 0x51, 0x54}
Bytes hex(std::string_view text) {
    // Reads two hex digits per byte and skips spaces, so every byte must be written as exactly two
    // digits; a non-hex first digit makes std::stoul throw.
    Bytes out;
    for (std::size_t k = 0; k < text.size();) {
        if (text[k] == ' ') {
            ++k;
            continue;
        }
        out.push_back(
            static_cast<std::uint8_t>(std::stoul(std::string(text.substr(k, 2)), nullptr, 16)));
        k += 2;
    }
    return out;
}

Bytes toBytes(std::span<const std::uint8_t> s) {
    return {s.begin(), s.end()};
}

// Consecutive values from first; the uint8_t value wraps from FF to 00, and sequence(30, 0x80)
// runs 80 to 9D.
Bytes sequence(std::size_t length, std::uint8_t first) {
    Bytes image(length);
    std::iota(image.begin(), image.end(), first);
    return image;
}

const ModelId kAbcde = {0x41, 0x42, 0x43, 0x44, 0x45};

TEST(ProtocolExamples, NineByteImage) {
    // A data packet is F0, two checksum bytes, the fixed bytes 51 54 18, a three-byte remaining
    // count, the data, then F7. Image bytes form groups of up to 7, each led by a byte holding its
    // members' top bits (the first member's in bit 6), with the members following with top bits
    // cleared. So 80 01 FF 7F 10 90 22 gives 52 then 00 01 7F 7F 10 10 22, and A5 5A gives 40 25
    // 5A.
    const Bytes image = hex("80 01 FF 7F 10 90 22 A5 5A");
    ASSERT_EQ(packetCount(image.size()), 1u);
    EXPECT_EQ(toBytes(buildStartWrite(1)), hex("F0 51 54 18 00 00 01 29 F7"));
    EXPECT_EQ(toBytes(buildDataPacket(image, 1, 0).view()),
              hex("F0 10 06 51 54 18 00 00 01 52 00 01 7F 7F 10 10 22 40 25 5A F7"));
}

TEST(ProtocolExamples, ThirtyByteImageTwoPackets) {
    const Bytes image = sequence(30, 0x80);
    ASSERT_EQ(packetCount(image.size()), 2u);
    EXPECT_EQ(toBytes(buildStartWrite(2)), hex("F0 51 54 18 00 00 02 29 F7"));
    // Packet 0 holds four full groups, each led by 7F since bytes 80 to 9B all have the top bit
    // set. Packet 1 carries 9C and 9D led by 60, with a remaining count of 1.
    EXPECT_EQ(toBytes(buildDataPacket(image, 2, 0).view()),
              hex("F0 35 08 51 54 18 00 00 02 7F 00 01 02 03 04 05 06 7F 07 08 09 0A 0B 0C 0D "
                  "7F 0E 0F 10 11 12 13 14 7F 15 16 17 18 19 1A 1B F7"));
    EXPECT_EQ(toBytes(buildDataPacket(image, 2, 1).view()),
              hex("F0 57 02 51 54 18 00 00 01 60 1C 1D F7"));
}

TEST(ProtocolExamples, ProbeAndUpdateModeReply) {
    // The probe is F0, the five model bytes, two zero bytes, then F7.
    EXPECT_EQ(toBytes(buildProbe(kAbcde)), hex("F0 41 42 43 44 45 00 00 F7"));
    const auto reply = matchProbeReply(hex("F0 41 42 43 44 45 00 65 02 F7"), kAbcde);
    ASSERT_TRUE(reply);
    // The version is the first version byte times 128 plus the second, so 00 65 gives 101, shown
    // as 1.01.
    EXPECT_EQ(reply->version, 101u);
    EXPECT_EQ(reply->mode, kModeUpdate);
    EXPECT_EQ(deviceVersionText(reply->version), "1.01");
}

TEST(ProtocolCounts, CountBytesInStartWriteAndFirstPacket) {
    struct Row {
        std::uint32_t count;
        const char* bytes;
    };
    const Row rows[] = {
        {1, "00 00 01"},     {127, "00 00 7F"},   {128, "00 01 00"},
        {16383, "00 7F 7F"}, {16384, "01 00 00"}, {2097151, "7F 7F 7F"},
    };
    // One packet's worth of image, while the count passed in goes up to 2097151, the most three
    // 7-bit bytes can hold.
    const Bytes image = sequence(kImageBytesPerPacket, 0);
    for (const auto& row : rows) {
        SCOPED_TRACE("count " + std::to_string(row.count));
        const Bytes want = hex(row.bytes);
        const auto start = buildStartWrite(row.count);
        // The start write holds the count at offsets 4 to 6; a data packet holds it at offsets 6
        // to 8.
        EXPECT_EQ(Bytes(start.begin() + 4, start.begin() + 7), want);
        // Packet 0 carries the whole count as its remaining count.
        const auto packet = buildDataPacket(image, row.count, 0);
        EXPECT_EQ(Bytes(packet.bytes.begin() + 6, packet.bytes.begin() + 9), want);
        // The stored checksum bytes hold the low seven bits first. Equality therefore also shows
        // the sum stayed under 16384 for every count here.
        EXPECT_EQ(packet.bytes[1] + 128u * packet.bytes[2], packetChecksum(packet.view()))
            << "checksum bytes must carry the whole sum within the count limit";
    }
}

TEST(ProtocolCounts, PacketCount) {
    struct Row {
        std::uint64_t imageLength;
        std::uint32_t packets;
    };
    // Packet count is image length over 28, rounded up: 28 bytes is one packet, 29 is two, 65536
    // is 2341.
    const Row rows[] = {{1, 1},  {27, 1}, {28, 1},       {29, 2},
                        {56, 2}, {57, 3}, {65536, 2341}, {kMaxImageLength, kMaxPacketCount}};
    for (const auto& row : rows)
        EXPECT_EQ(packetCount(row.imageLength), row.packets)
            << "image of " << row.imageLength << " bytes";
}

TEST(ProtocolPackets, DataByteCountsAroundGroupAndPacketEdges) {
    struct Row {
        std::size_t imageLength;
        std::uint32_t index;
        std::size_t dataBytes;
    };
    // Data bytes are the packet's image bytes plus one top-bit byte per group of 7: 8 make 10, 28
    // make 32. A 29-byte image leaves 1 byte for packet 1, which makes 2.
    const Row rows[] = {{1, 0, 2}, {7, 0, 8}, {8, 0, 10}, {28, 0, 32}, {29, 0, 32}, {29, 1, 2}};
    for (const auto& row : rows) {
        SCOPED_TRACE("image of " + std::to_string(row.imageLength) + " bytes, packet " +
                     std::to_string(row.index));
        const Bytes image = sequence(row.imageLength, 0xF0);
        const auto packet = buildDataPacket(image, packetCount(image.size()), row.index);
        // Ten framing bytes surround the data: F0, two checksum, three fixed, three count, F7.
        EXPECT_EQ(packet.size, row.dataBytes + 10);
        EXPECT_EQ(packet.bytes[packet.size - 1], kSysExEnd);
    }
}

TEST(ProtocolPackets, OneByteImage) {
    struct Row {
        const char* description;
        std::uint8_t imageByte;
        const char* data;
    };
    // The lone byte is led by 40 when its top bit is set and by 00 when clear, then follows with
    // its top bit cleared.
    const Row rows[] = {{"top bit set", 0xC3, "40 43"}, {"top bit clear", 0x43, "00 43"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        const Bytes image = {row.imageByte};
        const auto packet = buildDataPacket(image, 1, 0);
        ASSERT_EQ(packet.size, 12u);
        EXPECT_EQ(Bytes(packet.bytes.begin() + 6, packet.bytes.begin() + 9), hex("00 00 01"));
        EXPECT_EQ(Bytes(packet.bytes.begin() + 9, packet.bytes.begin() + 11), hex(row.data));
    }
}

TEST(ProtocolPackets, FirstCarriesStartCountLastCarriesOne) {
    // Packet i carries total minus i, so packet 0 repeats the start write's count and the last
    // packet carries 1.
    for (std::size_t length : {1u, 28u, 29u, 57u, 1000u, 65536u}) {
        SCOPED_TRACE("image of " + std::to_string(length) + " bytes");
        const Bytes image(length, 0xA5);
        const std::uint32_t total = packetCount(length);
        const auto start = buildStartWrite(total);
        const auto first = buildDataPacket(image, total, 0);
        const auto last = buildDataPacket(image, total, total - 1);
        EXPECT_EQ(Bytes(first.bytes.begin() + 6, first.bytes.begin() + 9),
                  Bytes(start.begin() + 4, start.begin() + 7));
        EXPECT_EQ(Bytes(last.bytes.begin() + 6, last.bytes.begin() + 9), hex("00 00 01"));
    }
}

TEST(ProtocolPackets, NothingWrittenPastTheMessageAndOnlyDataBytesInside) {
    // All-ones images set every top bit, the worst case for a stray byte.
    for (std::size_t length = 1; length <= 3 * kImageBytesPerPacket + 1; ++length) {
        const Bytes image(length, 0xFF);
        const std::uint32_t total = packetCount(length);
        for (std::uint32_t i = 0; i < total; ++i) {
            SCOPED_TRACE("image of " + std::to_string(length) + " bytes, packet " +
                         std::to_string(i));
            const auto packet = buildDataPacket(image, total, i);
            ASSERT_GE(packet.size, 12u);
            ASSERT_LE(packet.size, kMaxDataPacketSize);
            EXPECT_EQ(packet.bytes[0], kSysExStart);
            EXPECT_EQ(packet.bytes[packet.size - 1], kSysExEnd);
            // Between F0 and F7, every byte must stay below 80, since MIDI reads a byte of 80 or
            // more as a status byte.
            for (std::size_t k = 1; k + 1 < packet.size; ++k)
                EXPECT_LT(packet.bytes[k], 0x80) << "offset " << k;
            // Beyond size, the rest of the packet's buffer must stay zero.
            for (std::size_t k = packet.size; k < packet.bytes.size(); ++k)
                EXPECT_EQ(packet.bytes[k], 0) << "offset " << k;
        }
    }
}

TEST(ProtocolPackets, ChecksumCountsBytesAsSigned) {
    // Only offsets 3 .. size-2 count; 80 counts as -128.
    EXPECT_EQ(packetChecksum(hex("F0 7F 7F 80 01 F7")), 0xFF81);
    EXPECT_EQ(packetChecksum(hex("F0 7F 7F 51 54 18 F7")), 0x51 + 0x54 + 0x18);
}

TEST(ProtocolReplies, Matching) {
    struct Row {
        const char* description;
        const char* bytes;
        ModelId modelId;
        std::optional<std::uint32_t> version;  // none: no match
        std::uint8_t mode;
    };
    const ModelId highByte = {0x41, 0x42, 0x83, 0x44, 0x45};
    // A reply matches only at exactly ten bytes, with F0 first, F7 last and all five model bytes
    // equal. Version bytes are used as they come, so 7F 7F gives 16383, and the mode byte is
    // passed on unchecked, 0 included. A model id byte of 80 or more matches nothing, not even the
    // same byte in the reply.
    const Row rows[] = {
        {"update mode", "F0 41 42 43 44 45 00 65 02 F7", kAbcde, 101, 2},
        {"normal mode", "F0 41 42 43 44 45 00 65 01 F7", kAbcde, 101, 1},
        {"version 100 still matches", "F0 41 42 43 44 45 00 64 01 F7", kAbcde, 100, 1},
        {"mode 0 is passed on", "F0 41 42 43 44 45 00 65 00 F7", kAbcde, 101, 0},
        {"version bytes taken unmasked", "F0 41 42 43 44 45 7F 7F 02 F7", kAbcde, 16383, 2},
        {"11 bytes", "F0 41 42 43 44 45 00 65 02 00 F7", kAbcde, std::nullopt, 0},
        {"9 bytes", "F0 41 42 43 44 45 00 65 F7", kAbcde, std::nullopt, 0},
        {"byte 9 not F7", "F0 41 42 43 44 45 00 65 02 F0", kAbcde, std::nullopt, 0},
        {"byte 0 not F0", "F1 41 42 43 44 45 00 65 02 F7", kAbcde, std::nullopt, 0},
        {"first model byte differs", "F0 40 42 43 44 45 00 65 02 F7", kAbcde, std::nullopt, 0},
        {"last model byte differs", "F0 41 42 43 44 46 00 65 02 F7", kAbcde, std::nullopt, 0},
        {"model byte 83 never matches", "F0 41 42 83 44 45 00 65 02 F7", highByte, std::nullopt, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        const auto reply = matchProbeReply(hex(row.bytes), row.modelId);
        ASSERT_EQ(reply.has_value(), row.version.has_value());
        if (!reply) continue;
        EXPECT_EQ(reply->version, *row.version);
        EXPECT_EQ(reply->mode, row.mode);
    }
}

TEST(ProtocolReplies, HighModelByteMatchesNoReplyAtAll) {
    const ModelId id = {0x41, 0x42, 0x43, 0x44, 0x80};
    Bytes reply = hex("F0 41 42 43 44 00 00 65 02 F7");
    // All 256 values at offset 5 fail against a model byte of 80.
    for (unsigned b = 0; b < 256; ++b) {
        reply[5] = static_cast<std::uint8_t>(b);
        EXPECT_FALSE(matchProbeReply(reply, id)) << "byte 5 = " << b;
    }
}

TEST(ProtocolReplies, VersionText) {
    struct Row {
        std::uint32_t version;
        std::optional<std::string> text;
    };
    // The text is the version over 100, a dot, then two digits: 5 is 0.05 and 16383 is 163.83. The
    // value 100 alone gives no text.
    const Row rows[] = {{101, "1.01"}, {5, "0.05"},       {1234, "12.34"},
                        {0, "0.00"},   {16383, "163.83"}, {100, std::nullopt}};
    for (const auto& row : rows)
        EXPECT_EQ(deviceVersionText(row.version), row.text) << "version " << row.version;
}

TEST(ProtocolNotes, OnlyExactWordsArePacingNotes) {
    struct Row {
        const char* description;
        const char* bytes;
        bool next;
        bool resend;
    };
    // Only exactly 90 51 54 is the next note and 90 61 00 the resend note. Another channel,
    // status, key or velocity, or a missing byte, matches neither.
    const Row rows[] = {
        {"NextNote", "90 51 54", true, false},
        {"ResendNote", "90 61 00", false, true},
        {"key 51 velocity 0", "90 51 00", false, false},
        {"NextNote on channel 2", "91 51 54", false, false},
        {"Note Off key 61", "80 61 00", false, false},
        {"key 61 velocity 1", "90 61 01", false, false},
        {"Note Off key 51 velocity 54", "80 51 54", false, false},
        {"two bytes of NextNote", "90 51", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        const auto word = shortMessageWord(hex(row.bytes));
        EXPECT_EQ(word == kNextNoteWord, row.next);
        EXPECT_EQ(word == kResendNoteWord, row.resend);
    }
}

}  // namespace
}  // namespace vantrel
