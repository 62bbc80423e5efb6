#pragma once

#include <atomic>
#include <cstdint>

#include "engine/reply_log.h"

namespace vantrel {

enum class WriteState : std::uint32_t { Idle = 0, Writing = 1, Done = 2 };
enum class DeviceSignal : std::uint32_t { None = 0, Next = 10, Resend = 20 };

// What one run (or one scan) learns and moves forward, and nothing else: each
// run starts from a fresh one, so that nothing an earlier run left behind
// (a late reply, an input that answered, a pacing request) can reach the
// next. The atomic cells are shared with the input handler on the MIDI
// thread; everything else belongs to the worker.
struct RunState {
    RunState() = default;
    RunState(const RunState&) = delete;
    RunState& operator=(const RunState&) = delete;

    // The worker's own.
    std::uint32_t packetsSent = 0;     // also the number of the next DataPacket
    std::uint32_t updateOutPort = 0;   // 1-based output index, 0 = none
    std::uint32_t discoveryFlags = 0;  // bit 0 normal taken, bit 1 update taken

    // Written by the input handler.
    std::atomic<std::uint32_t> deviceSignal{0};  // DeviceSignal
    // Requests the transport answered by itself from an armed reply (see
    // PortLayer::armReply), counted since the worker last looked.
    std::atomic<std::uint32_t> repliesSent{0};
    std::atomic<std::uint32_t> normalInPort{0};  // 1-based input index, 0 = none
    std::atomic<std::uint32_t> updateInPort{0};  // 1-based input index, 0 = none
    // Written by the worker, read by the handler.
    std::atomic<std::uint32_t> writeState{0};  // WriteState
    // The only input pacing notes are taken from (1-based, 0 = none): the one
    // the device answered on. Another device's notes must not pace this one.
    std::atomic<std::uint32_t> pacingInput{0};

    // Ties each ProbeReply to the Probe it answers. The worker opens a window
    // (a number, never 0) when it sends a Probe and closes it (0) when that
    // Probe's wait is over; the handler stamps each reply with the window it
    // came in, and counts the ones that came while none was open.
    std::atomic<std::uint32_t> probeWindow{0};
    std::atomic<std::uint32_t> normalReplyWindow{0};
    std::atomic<std::uint32_t> updateReplyWindow{0};
    std::atomic<std::uint32_t> lateReplies{0};
    // When the last late reply, and the last reply of any kind, came, on the
    // run's clock (microseconds): how late a device answers.
    std::atomic<std::int64_t> lateReplyAt{0};
    std::atomic<std::int64_t> lastAnswerAt{0};
    // Bit i: a reply for the model came on input i (more than one bit: more
    // than one device answered).
    std::atomic<std::uint32_t> answeredInputs{0};
    // The last device answer heard, for the version box: a count of answers
    // and the version value of the last one.
    std::atomic<std::uint32_t> answersHeard{0};
    std::atomic<std::uint32_t> lastVersion{0};
    // Messages that look like an answer for the model but are none (version
    // bytes that are not MIDI data, a mode that is neither normal nor
    // update): how many, and the first one's input and three odd bytes
    // (input << 24 | vh << 16 | vl << 8 | mode), for one line in the log.
    std::atomic<std::uint32_t> oddReplies{0};
    std::atomic<std::uint32_t> firstOddReply{0};
    // Every device answer with its window and input, for scans over many
    // devices.
    ReplyLog replies;
};

inline constexpr std::uint32_t kTakenNormal = 1u << 0;
inline constexpr std::uint32_t kTakenUpdate = 1u << 1;

inline WriteState loadWriteState(const RunState& s) {
    return static_cast<WriteState>(s.writeState.load());
}
inline void storeWriteState(RunState& s, WriteState w) {
    s.writeState.store(static_cast<std::uint32_t>(w));
}
// Replaces whatever the cell holds.
inline void storeSignal(RunState& s, DeviceSignal sig) {
    s.deviceSignal.store(static_cast<std::uint32_t>(sig));
}
// Reads and clears the cell in one exchange, so no request can be lost between.
inline DeviceSignal takeSignal(RunState& s) {
    return static_cast<DeviceSignal>(
        s.deviceSignal.exchange(static_cast<std::uint32_t>(DeviceSignal::None)));
}

}  // namespace vantrel
