/*
 * Converts between WinMM's one-word packing of short messages and their bytes, and joins SysEx
 * receive buffers into whole messages. lengthFor is the one length table both conversions use, so
 * a word unpacks to exactly the bytes that pack back into it.
 */
#include "midi/winmm/input_messages.h"

#include <utility>

namespace vantrel::winmm {

namespace {

constexpr std::uint8_t kSysExStart = 0xF0;
constexpr std::uint8_t kSysExEnd = 0xF7;
constexpr std::uint8_t kStatusBit = 0x80;
constexpr std::uint32_t kByteMask = 0xFF;
constexpr unsigned kBitsPerByte = 8;
constexpr std::size_t kMaxShortLength = 3;

// 0 for a byte that starts no short message.
std::size_t lengthFor(std::uint8_t status) {
    // A data byte starts no message.
    if (status < kStatusBit) return 0;
    if (status < 0xC0) return 3;  // note off/on, poly pressure, control change
    if (status < 0xE0) return 2;  // program change, channel pressure
    if (status < 0xF0) return 3;  // pitch bend
    switch (status) {
        case 0xF1:  // time code quarter frame
        case 0xF3:  // song select
            return 2;
        case 0xF2:  // song position
            return 3;
        case 0xF6:  // tune request
            return 1;
        case kSysExStart:
        case 0xF4:
        case 0xF5:
        case kSysExEnd:
            // SysEx and the undefined F4/F5 get 0, so shortMessageBytes yields nothing for them
            // and packShortMessage rejects them.
            return 0;
        default:  // real-time messages F8..FF
            return 1;
    }
}

}  // namespace

std::vector<std::uint8_t> shortMessageBytes(std::uint32_t packed) {
    // Status sits in the low byte with the data bytes above it: 0x00403C90 has status 90, length
    // 3, and gives 90 3C 40. Bytes past the length are ignored.
    const auto status = static_cast<std::uint8_t>(packed & kByteMask);
    const std::size_t length = lengthFor(status);
    std::vector<std::uint8_t> bytes;
    for (std::size_t k = 0; k < length; ++k)
        bytes.push_back(static_cast<std::uint8_t>((packed >> (k * kBitsPerByte)) & kByteMask));
    return bytes;
}

std::optional<std::uint32_t> packShortMessage(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > kMaxShortLength) return std::nullopt;
    // The count must match exactly: {C0, 05} packs, while {C0, 05, 00} is rejected. A leading data
    // byte gives length 0 and is rejected as well.
    if (lengthFor(bytes[0]) != bytes.size()) return std::nullopt;
    std::uint32_t packed = 0;
    for (std::size_t k = 0; k < bytes.size(); ++k)
        packed |= std::uint32_t{bytes[k]} << (k * kBitsPerByte);
    return packed;
}

std::optional<std::vector<std::uint8_t>> SysExAssembler::feed(std::span<const std::uint8_t> chunk) {
    if (chunk.empty()) return std::nullopt;
    // A buffer that starts with F0 throws away any partial message still held.
    if (chunk.front() == kSysExStart) {
        pending_.clear();
        collecting_ = true;
    }
    if (!collecting_) return std::nullopt;
    // Overflow stops collecting, so the buffers that follow, which do not start with F0, are
    // dropped until the next F0.
    if (pending_.size() + chunk.size() > kMaxLength) {
        clear();
        return std::nullopt;
    }
    pending_.insert(pending_.end(), chunk.begin(), chunk.end());
    if (chunk.back() != kSysExEnd) return std::nullopt;
    collecting_ = false;
    // Hands over the message and leaves pending_ empty for the next one.
    return std::exchange(pending_, {});
}

void SysExAssembler::clear() {
    pending_.clear();
    collecting_ = false;
}

}  // namespace vantrel::winmm
