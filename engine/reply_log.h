#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace vantrel {

// One ProbeReply as the input handler saw it: the Probe window it came in
// (0: none was open), the input it came on, its mode and version value.
struct ReplyRecord {
    std::uint32_t window = 0;
    std::uint32_t input = 0;  // device number, below ReplyLog::kMaxInputs
    std::uint8_t mode = 0;    // kModeNormal or kModeUpdate
    std::uint32_t version = 0;
    bool operator==(const ReplyRecord&) const = default;
};

// Every ProbeReply of the last few Probes, so that a scan can tie each
// answer to the output it probed and the input it came on when several
// devices answer at once. The run itself needs only the last input per mode;
// a scan needs them all.
//
// Several backend threads may add at the same moment, and add() must never
// wait: each record is packed into one 64-bit word and stored into a slot of
// a ring taken by one atomic increment. A reader sees every record whose store
// has finished; one still being stored is read as not there yet. The ring
// keeps the last kCapacity records, far more than answer one Probe.
class ReplyLog {
public:
    static constexpr std::size_t kCapacity = 128;
    // Input numbers and version values beyond these do not fit the packing;
    // such a reply is not recorded.
    static constexpr std::uint32_t kMaxInputs = 256;
    static constexpr std::uint32_t kMaxVersion = 1u << 14;

    // Any thread; lock-free, never waits.
    void add(const ReplyRecord& record) noexcept {
        if (record.input >= kMaxInputs || record.version >= kMaxVersion || record.mode > 3) return;
        const std::uint32_t index = next_.fetch_add(1, std::memory_order_relaxed);
        slots_[index % kCapacity].store(pack(record), std::memory_order_release);
    }

    // The records stamped with `window`, in the order of the slots (which is
    // the order they were added in, unless the ring has wrapped since).
    std::vector<ReplyRecord> inWindow(std::uint32_t window) const {
        std::vector<ReplyRecord> found;
        for (const auto& slot : slots_) {
            const std::uint64_t word = slot.load(std::memory_order_acquire);
            if (word == 0) continue;
            const ReplyRecord record = unpack(word);
            if (record.window == window) found.push_back(record);
        }
        return found;
    }

    // Forgets every record. Only while no window is open: a reply that comes
    // during the clear may or may not be kept, and belongs to no window anyway.
    void clear() noexcept {
        for (auto& slot : slots_) slot.store(0, std::memory_order_relaxed);
    }

private:
    // bit 63: a record is there; 32-39 input; 40-41 mode; 42-55 version;
    // 0-31 window.
    static constexpr std::uint64_t kPresent = std::uint64_t{1} << 63;

    static std::uint64_t pack(const ReplyRecord& r) {
        return kPresent | r.window | (std::uint64_t{r.input} << 32) |
               (std::uint64_t{r.mode} << 40) | (std::uint64_t{r.version} << 42);
    }
    static ReplyRecord unpack(std::uint64_t word) {
        return {static_cast<std::uint32_t>(word & 0xFFFF'FFFFu),
                static_cast<std::uint32_t>((word >> 32) & 0xFF),
                static_cast<std::uint8_t>((word >> 40) & 0x3),
                static_cast<std::uint32_t>((word >> 42) & (kMaxVersion - 1))};
    }

    std::array<std::atomic<std::uint64_t>, kCapacity> slots_{};
    std::atomic<std::uint32_t> next_{0};
};

}  // namespace vantrel
