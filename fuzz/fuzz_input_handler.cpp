// Arbitrary messages on up to sixteen inputs, during discovery and the write
// phase, straight into the engine's input handler. Only an exact ProbeReply
// for the model ID with a device's version bytes and mode, and while writing
// the two exact pacing notes from the device's own input, may change the run
// state; a reply that only looks like one is kept aside. The expected change
// is worked out here from the message layouts alone.
//
// Input: one byte choosing the model ID (see modelFor), then records of
//   header  bits 0-3: input (pacing notes count from input 2 only)
//           bits 4-5: write state before the message (0 keep, 1 idle,
//                     2 writing, 3 done)
//           bits 6-7: 0 nothing, 1 open a new probe window, 2 close it,
//                     3 the worker takes the pacing request
//   length  then that many message bytes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/input_handler.h"
#include "engine/protocol.h"
#include "engine/run_state.h"
#include "fuzz/byte_reader.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace vantrel;
using fuzz::ByteReader;
using Bytes = std::vector<std::uint8_t>;

constexpr unsigned kSlotMask = 0x0F;
constexpr unsigned kWriteStateShift = 4;
constexpr unsigned kWindowShift = 6;
constexpr unsigned kTwoBits = 3;
constexpr unsigned kPacingInput = 2;

// Counts wake-ups: one, and only one, per pacing request stored.
class WakeCountingClock final : public Clock {
public:
    TimePoint now() override { return {}; }
    void sleepFor(Duration) override {}
    void waitUntil(TimePoint) override {}
    void wake() override { ++wakes; }
    unsigned wakes = 0;
};

ModelId modelFor(ByteReader& in) {
    switch (in.byte() % 4) {
        case 0:
            return {'A', 'B', 'C', 'D', 'E'};
        case 1:
            return {0x41, 0x42, 0x83, 0x44, 0x45};  // a byte no reply can carry
        case 2:
            return {0, 0, 0, 0, 0};
        default: {
            ModelId id{};
            for (auto& b : id) b = in.byte();
            return id;
        }
    }
}

// What the shared cells and the reports should be, kept beside the real ones.
struct Expected {
    std::uint32_t updateInPort = 0;
    std::uint32_t normalInPort = 0;
    std::uint32_t updateReplyWindow = 0;
    std::uint32_t normalReplyWindow = 0;
    std::uint32_t lateReplies = 0;
    std::uint32_t signal = 0;
    unsigned wakes = 0;
    std::uint32_t answersHeard = 0;
    std::uint32_t lastVersion = 0;
    std::uint32_t oddReplies = 0;
    std::uint32_t firstOddReply = 0;
};

bool isReplyFor(std::span<const std::uint8_t> m, const ModelId& id) {
    if (m.size() != kProbeReplySize || m[0] != 0xF0 || m[9] != 0xF7) return false;
    for (std::size_t k = 0; k < id.size(); ++k)
        if (id[k] >= 0x80 || m[1 + k] != id[k]) return false;
    return true;
}

bool equals(std::span<const std::uint8_t> m, const Bytes& want) {
    return m.size() == want.size() && std::equal(m.begin(), m.end(), want.begin());
}

void expectEffect(Expected& e, unsigned slot, std::span<const std::uint8_t> m, const ModelId& id,
                  WriteState writeState, std::uint32_t window) {
    if (m.empty()) return;
    if (isReplyFor(m, id)) {
        const std::uint8_t mode = m[8];
        if (m[6] >= 0x80 || m[7] >= 0x80 || (mode != 1 && mode != 2)) {
            if (e.oddReplies++ == 0)
                e.firstOddReply = 0x80000000u | (slot << 24) | (std::uint32_t{m[6]} << 16) |
                                  (std::uint32_t{m[7]} << 8) | mode;
            return;
        }
        ++e.answersHeard;
        e.lastVersion = std::uint32_t{m[6]} * 128 + m[7];
        (mode == 2 ? e.updateInPort : e.normalInPort) = slot + 1;
        (mode == 2 ? e.updateReplyWindow : e.normalReplyWindow) = window;
        if (window == 0) ++e.lateReplies;
        return;
    }
    if (writeState != WriteState::Writing || slot != kPacingInput) return;
    if (equals(m, {0x90, 0x51, 0x54})) {
        e.signal = static_cast<std::uint32_t>(DeviceSignal::Next);
        ++e.wakes;
    } else if (equals(m, {0x90, 0x61, 0x00})) {
        e.signal = static_cast<std::uint32_t>(DeviceSignal::Resend);
        ++e.wakes;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteReader in(data, size);
    RunState state;
    WakeCountingClock clock;
    InputHandler handler(clock);
    const ModelId model = modelFor(in);
    handler.attach(state, model);
    state.pacingInput.store(kPacingInput + 1);

    Expected e;
    std::uint32_t lastWindow = 0;
    while (!in.empty()) {
        const std::uint8_t header = in.byte();
        const unsigned slot = header & kSlotMask;
        switch ((header >> kWriteStateShift) & kTwoBits) {
            case 1:
                storeWriteState(state, WriteState::Idle);
                break;
            case 2:
                storeWriteState(state, WriteState::Writing);
                break;
            case 3:
                storeWriteState(state, WriteState::Done);
                break;
            default:
                break;
        }
        switch ((header >> kWindowShift) & kTwoBits) {
            case 1:
                state.probeWindow.store(++lastWindow);
                break;
            case 2:
                state.probeWindow.store(0);
                break;
            case 3:
                takeSignal(state);
                e.signal = 0;
                break;
            default:
                break;
        }
        const auto message = in.bytes(in.byte());

        expectEffect(e, slot, message, model, loadWriteState(state), state.probeWindow.load());
        handler.onInput(slot, message);

        FUZZ_CHECK(state.updateInPort.load() == e.updateInPort, "updateInPort as expected");
        FUZZ_CHECK(state.normalInPort.load() == e.normalInPort, "normalInPort as expected");
        FUZZ_CHECK(state.updateReplyWindow.load() == e.updateReplyWindow,
                   "an update-mode reply is stamped with its window");
        FUZZ_CHECK(state.normalReplyWindow.load() == e.normalReplyWindow,
                   "a normal-mode reply is stamped with its window");
        FUZZ_CHECK(state.lateReplies.load() == e.lateReplies,
                   "only replies outside every window count as late");
        FUZZ_CHECK(state.deviceSignal.load() == e.signal,
                   "only the exact pacing notes while writing store a request");
        FUZZ_CHECK(clock.wakes == e.wakes, "every stored request wakes the worker, nothing else");
        FUZZ_CHECK(state.answersHeard.load() == e.answersHeard &&
                       state.lastVersion.load() == e.lastVersion,
                   "each device answer is heard with its version");
        FUZZ_CHECK(state.oddReplies.load() == e.oddReplies &&
                       state.firstOddReply.load() == e.firstOddReply,
                   "what only looks like an answer is kept aside, the first one whole");
        FUZZ_CHECK(state.updateOutPort == 0 && state.discoveryFlags == 0 && state.packetsSent == 0,
                   "the handler leaves the worker's own fields alone");
    }
    return 0;
}
