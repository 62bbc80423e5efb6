#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/types.h"

namespace vantrel {

inline constexpr std::uint8_t kSysExStart = 0xF0;
inline constexpr std::uint8_t kSysExEnd = 0xF7;

inline constexpr std::size_t kProbeSize = 9;
inline constexpr std::size_t kProbeReplySize = 10;
inline constexpr std::size_t kStartWriteSize = 9;
inline constexpr std::size_t kDataPacketHeaderSize = 9;  // F0 c0 c1 51 54 18 r2 r1 r0
inline constexpr std::size_t kMaxDataBytes = 32;
inline constexpr std::size_t kMaxDataPacketSize = kDataPacketHeaderSize + kMaxDataBytes + 1;
inline constexpr std::uint32_t kImageBytesPerPacket = 28;
inline constexpr std::size_t kPackGroup = 7;

inline constexpr std::array<std::uint8_t, 3> kWriteTag = {0x51, 0x54, 0x18};
inline constexpr std::uint8_t kStartWriteEnd = 0x29;

inline constexpr std::uint8_t kModeNormal = 1;
inline constexpr std::uint8_t kModeUpdate = 2;
// A reply carrying this version value shows no version text.
inline constexpr std::uint32_t kHiddenVersion = 100;

// The largest count three 7-bit count bytes carry, and the image it makes.
inline constexpr std::uint32_t kMaxPacketCount = (1u << 21) - 1;
inline constexpr std::uint64_t kMaxImageLength = 58'720'228;
static_assert(kMaxImageLength == std::uint64_t{kMaxPacketCount} * kImageBytesPerPacket,
              "the longest image is as many packets as the count bytes carry");

// Incoming short messages as one word: status in bits 0-7, data 1 in 8-15,
// data 2 in 16-23.
inline constexpr std::uint32_t kNextNoteWord = 0x00545190;    // 90 51 54
inline constexpr std::uint32_t kResendNoteWord = 0x00006190;  // 90 61 00
// The same two notes as the bytes that arrive.
inline constexpr std::array<std::uint8_t, 3> kNextNote = {0x90, 0x51, 0x54};
inline constexpr std::array<std::uint8_t, 3> kResendNote = {0x90, 0x61, 0x00};

// Packs up to three bytes of a short message into the word above.
std::uint32_t shortMessageWord(std::span<const std::uint8_t> bytes);

std::array<std::uint8_t, kProbeSize> buildProbe(const ModelId& modelId);

struct ProbeReply {
    std::uint32_t version = 0;
    std::uint8_t mode = 0;
};
std::optional<ProbeReply> matchProbeReply(std::span<const std::uint8_t> bytes,
                                          const ModelId& modelId);

// "%d.%02d" of the version value, or nothing for the hidden value 100.
std::optional<std::string> deviceVersionText(std::uint32_t version);

// The three count bytes, most significant first.
std::array<std::uint8_t, 3> countBytes(std::uint32_t count);

std::array<std::uint8_t, kStartWriteSize> buildStartWrite(std::uint32_t totalPackets);

// One DataPacket in a fixed buffer; `size` bytes of `bytes` are the message.
struct DataPacket {
    std::array<std::uint8_t, kMaxDataPacketSize> bytes{};
    std::size_t size = 0;
    std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

// Packet number `index` (below totalPackets) of `image`.
DataPacket buildDataPacket(std::span<const std::uint8_t> image, std::uint32_t totalPackets,
                           std::uint32_t index);

// Number of DataPackets an image of `imageLength` bytes makes.
std::uint32_t packetCount(std::uint64_t imageLength);

// The 16-bit checksum over offsets 3 .. size-2, each byte summed as signed 8-bit.
std::uint16_t packetChecksum(std::span<const std::uint8_t> message);

}  // namespace vantrel
