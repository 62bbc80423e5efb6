/*
 * Builds and reads the SysEx messages of the update exchange: the probe and its reply, the start
 * of a write, and the data packets that carry the image. A data packet holds up to four groups of
 * eight 7-bit bytes. Each group is a byte of high bits followed by the low seven bits of up to
 * seven image bytes. Offsets 1 and 2 carry a checksum over the rest of the packet.
 */
#include "engine/protocol.h"

#include <cstdio>

namespace vantrel {

std::uint32_t shortMessageWord(std::span<const std::uint8_t> bytes) {
    std::uint32_t word = 0;
    // Low byte first; fewer than three bytes leave the upper bits zero.
    for (std::size_t k = 0; k < bytes.size() && k < 3; ++k)
        word |= std::uint32_t{bytes[k]} << (8 * k);
    return word;
}

std::array<std::uint8_t, kProbeSize> buildProbe(const ModelId& modelId) {
    return {kSysExStart, modelId[0], modelId[1], modelId[2], modelId[3],
            modelId[4],  0x00,       0x00,       kSysExEnd};
}

std::optional<ProbeReply> matchProbeReply(std::span<const std::uint8_t> bytes,
                                          const ModelId& modelId) {
    if (bytes.size() != kProbeReplySize) return std::nullopt;
    if (bytes[0] != kSysExStart) return std::nullopt;
    // A model ID byte of 80 or more is no MIDI data byte, so no real reply can
    // carry it: it never compares equal.
    for (std::size_t k = 0; k < modelId.size(); ++k)
        if (modelId[k] >= 0x80 || bytes[1 + k] != modelId[k]) return std::nullopt;
    if (bytes[9] != kSysExEnd) return std::nullopt;
    // The version is two 7-bit bytes, high first: bytes 1 and 4 give 132.
    return ProbeReply{std::uint32_t{bytes[6]} * 128u + bytes[7], bytes[8]};
}

std::optional<std::string> deviceVersionText(std::uint32_t version) {
    if (version == kHiddenVersion) return std::nullopt;
    char text[32];
    // 132 becomes "1.32".
    std::snprintf(text, sizeof text, "%u.%02u", version / 100u, version % 100u);
    return std::string(text);
}

std::array<std::uint8_t, 3> countBytes(std::uint32_t count) {
    // A 21-bit count split into 7-bit bytes: 2341 gives 0, 18, 37.
    return {static_cast<std::uint8_t>(count >> 14), static_cast<std::uint8_t>((count >> 7) & 0x7F),
            static_cast<std::uint8_t>(count & 0x7F)};
}

std::array<std::uint8_t, kStartWriteSize> buildStartWrite(std::uint32_t totalPackets) {
    const auto t = countBytes(totalPackets);
    return {kSysExStart, kWriteTag[0], kWriteTag[1],   kWriteTag[2], t[0],
            t[1],        t[2],         kStartWriteEnd, kSysExEnd};
}

std::uint16_t packetChecksum(std::span<const std::uint8_t> message) {
    std::uint16_t sum = 0;
    // Offsets 3 up to the byte before F7; each byte counts as a signed 8-bit value.
    for (std::size_t k = 3; k + 1 < message.size(); ++k)
        sum = static_cast<std::uint16_t>(sum + static_cast<std::int8_t>(message[k]));
    return sum;
}

DataPacket buildDataPacket(std::span<const std::uint8_t> image, std::uint32_t totalPackets,
                           std::uint32_t index) {
    DataPacket p;
    auto& b = p.bytes;
    // The count runs down, so the last packet (index totalPackets-1) carries 1.
    const auto r = countBytes(totalPackets - index);
    b[0] = kSysExStart;
    b[3] = kWriteTag[0];
    b[4] = kWriteTag[1];
    b[5] = kWriteTag[2];
    b[6] = r[0];
    b[7] = r[1];
    b[8] = r[2];

    const std::uint64_t length = image.size();
    std::uint64_t s = std::uint64_t{kImageBytesPerPacket} * index;
    std::size_t n = 0;
    // Stops at 32 bytes or at the end of the image. For a 70-byte image, packet 2 starts at 56 and
    // has 14 bytes left, giving two groups and n = 16.
    while (n < kMaxDataBytes && s < length) {
        if (n % 8 == 0) {
            std::uint8_t top = 0;
            for (std::size_t k = 0; k < kPackGroup; ++k)
                if (s + k < length && (image[s + k] & 0x80)) top |= std::uint8_t(1u << (6 - k));
            b[kDataPacketHeaderSize + n] = top;
        } else {
            b[kDataPacketHeaderSize + n] = image[s] & 0x7F;
            ++s;
        }
        ++n;
    }
    b[kDataPacketHeaderSize + n] = kSysExEnd;
    p.size = kDataPacketHeaderSize + n + 1;

    // The checksum is taken only after F7 and size are set, because it spans offsets 3 to size-2.
    // Offsets 1 and 2 lie outside that span, so they can be filled in afterwards.
    const std::uint16_t sum = packetChecksum(p.view());
    b[1] = sum & 0x7F;
    b[2] = (sum >> 7) & 0x7F;
    return p;
}

std::uint32_t packetCount(std::uint64_t imageLength) {
    // Rounds up to 7-byte groups of 8 bytes each, then to 32 bytes per packet: 70 bytes make 10
    // groups, 80 bytes, 3 packets.
    return static_cast<std::uint32_t>(((imageLength + 6) / 7 * 8 + 31) / 32);
}

}  // namespace vantrel
