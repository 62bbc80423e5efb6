#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace vantrel {

// Puts a SysEx message back together when a MIDI system hands it over in
// pieces (the first starts with F0, the last ends with F7, those between
// hold data bytes only). Whole messages go through as they came; real-time
// bytes (F8..FF) inside a SysEx go out on their own, as MIDI allows them
// there. A SysEx cut short by another status byte, or longer than
// kMaxJoinedSysexBytes, is dropped: half a message is never handed on.
class SysexJoiner {
public:
    // Longer than anything a device sends the host; bounds what a stream
    // without F7 can make us hold.
    static constexpr std::size_t kMaxJoinedSysexBytes = 64 * 1024;

    using Emit = std::function<void(std::span<const std::uint8_t>)>;

    // One message or piece as delivered; `emit` gets each whole message.
    void feed(std::span<const std::uint8_t> bytes, const Emit& emit);

    // True while a SysEx has begun and not ended.
    bool pending() const { return joining_; }

private:
    void drop();

    std::vector<std::uint8_t> held_;
    bool joining_ = false;
    bool overflowed_ = false;
};

}  // namespace vantrel
