#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/reply_log.h"
#include "engine/types.h"

namespace vantrel {

class StatusSink;

enum class WriteState : std::uint32_t { Idle = 0, Writing = 1, Done = 2 };
enum class DeviceSignal : std::uint32_t { None = 0, Next = 10, Resend = 20 };

// The state one upgrade shares between the loader (user-interface thread), the
// worker and the MIDI input handler. Only the four atomic cells cross threads
// during a run; the fields from the file are written by the loader while no run
// is under way and read by the worker after it has been handed the start.
struct UpgradeState {
    // From the loaded file.
    ModelId modelId{};
    VersionChars fileVersion{};
    std::vector<std::uint8_t> image;
    std::uint32_t imageLength = 0;
    std::uint32_t totalPackets = 0;

    // The run's own.
    std::uint32_t packetsSent = 0;
    std::atomic<std::uint32_t> deviceSignal{0};  // DeviceSignal
    std::atomic<std::uint32_t> writeState{0};    // WriteState
    std::atomic<std::uint32_t> normalInPort{0};  // 1-based input index, 0 = none
    std::atomic<std::uint32_t> updateInPort{0};  // 1-based input index, 0 = none
    std::uint32_t updateOutPort = 0;             // 1-based output index, 0 = none
    std::uint32_t discoveryFlags = 0;            // bit 0 normal taken, bit 1 update taken

    // Ties each ProbeReply to the Probe it answers, so that a reply that comes
    // late is never taken for an answer on the output probed next. The worker
    // opens a window (a number that is never 0) when it sends a Probe and
    // closes it (0) once that output's tests are done; the input handler
    // stamps each matching reply with the window it came in, and counts the
    // replies that came while no window was open.
    std::atomic<std::uint32_t> probeWindow{0};
    std::atomic<std::uint32_t> normalReplyWindow{0};
    std::atomic<std::uint32_t> updateReplyWindow{0};
    std::atomic<std::uint32_t> lateReplies{0};
    // Bit i: a reply for the model came on input i (more than one bit: more
    // than one device answered).
    std::atomic<std::uint32_t> answeredInputs{0};
    // Every matching reply with its window and input, for scans over many
    // devices.
    ReplyLog replies;
};

inline constexpr std::uint32_t kTakenNormal = 1u << 0;
inline constexpr std::uint32_t kTakenUpdate = 1u << 1;

// Clears what a run leaves behind, keeps the loaded file, and reports the
// progress position 0.
void resetUpgradeState(UpgradeState& state, StatusSink& status);

// True when a file has been accepted and not dropped since.
bool hasImage(const UpgradeState& state);

// Forgets the loaded file (after a refused or unreadable one).
void dropImage(UpgradeState& state);

inline WriteState loadWriteState(const UpgradeState& s) {
    return static_cast<WriteState>(s.writeState.load());
}
inline void storeWriteState(UpgradeState& s, WriteState w) {
    s.writeState.store(static_cast<std::uint32_t>(w));
}
// Replaces whatever the cell holds.
inline void storeSignal(UpgradeState& s, DeviceSignal sig) {
    s.deviceSignal.store(static_cast<std::uint32_t>(sig));
}
// Reads and clears the cell in one exchange, so no request can be lost between.
inline DeviceSignal takeSignal(UpgradeState& s) {
    return static_cast<DeviceSignal>(
        s.deviceSignal.exchange(static_cast<std::uint32_t>(DeviceSignal::None)));
}

}  // namespace vantrel
