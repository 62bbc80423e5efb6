#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantrel::winmm {

// A short message as WinMM packs it into one word (status in the low byte),
// cut to the length its status byte calls for. Empty for a word whose low
// byte is not a status byte, or names no short message (F0, F4, F5, F7).
std::vector<std::uint8_t> shortMessageBytes(std::uint32_t packed);

// The bytes of a short message packed into one word, as midiOutShortMsg takes
// them; empty when the bytes are not one short message.
std::optional<std::uint32_t> packShortMessage(std::span<const std::uint8_t> bytes);

// Joins the receive buffers a driver hands back into whole SysEx messages. A
// message longer than one buffer comes back in several, each full but the
// last, which ends with F7.
class SysExAssembler {
public:
    // Longer messages are dropped whole.
    static constexpr std::size_t kMaxLength = 16 * 1024;

    // One buffer's bytes, in the order the driver handed them back. Returns the
    // message that this buffer completes, F0 to F7. A buffer that starts with
    // F0 starts a new message (the unfinished one is dropped); one that does
    // not, and continues nothing, is dropped.
    std::optional<std::vector<std::uint8_t>> feed(std::span<const std::uint8_t> chunk);

    // Drops an unfinished message (the driver reported it broken).
    void clear();

private:
    std::vector<std::uint8_t> pending_;
    bool collecting_ = false;
};

}  // namespace vantrel::winmm
