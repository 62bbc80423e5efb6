#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/clock.h"
#include "engine/port_layer.h"
#include "engine/types.h"

namespace vantrel {

struct RunState;

// Turns what arrives on the inputs into the run state: ProbeReplies for the
// model (stamped with the Probe window they came in) and the device's pacing
// notes. Runs on the MIDI system's thread: it only compares and stores, and
// wakes the worker when a pacing request is stored or a port goes.
class InputHandler final : public PortReceiver {
public:
    explicit InputHandler(Clock& clock) : clock_(clock) {}

    // The run state to fill and the model whose answers count. Only while no
    // input is open: the handler reads both without a lock.
    void attach(RunState& state, const ModelId& model) {
        state_ = &state;
        model_ = model;
        answered_.fill(false);
    }

    void onInput(unsigned input, std::span<const std::uint8_t> bytes) override;
    void onLost() override { clock_.wake(); }
    // The request that follows from `input` was answered by the transport
    // already: it is counted apart (RunState::repliesSent), never as a
    // request for the worker to answer.
    void onReplySent(unsigned input, std::size_t which) override;

    // Inputs beyond this are not told apart (the answered-inputs mask).
    static constexpr unsigned kMaxInputs = 32;

private:
    Clock& clock_;
    RunState* state_ = nullptr;
    ModelId model_{};
    // The MIDI thread's own: the next message from input i is one the
    // transport answered.
    std::array<bool, kMaxInputs> answered_{};
};

// A reply that matches the model but is no device answer, packed as the run
// state keeps it: a presence bit, the input, version high, version low, mode.
inline constexpr std::uint32_t kOddReplyPresent = 1u << 31;
inline std::uint32_t packOddReply(unsigned input, std::uint8_t high, std::uint8_t low,
                                  std::uint8_t mode) {
    return kOddReplyPresent | ((input & 0x7Fu) << 24) | (std::uint32_t{high} << 16) |
           (std::uint32_t{low} << 8) | mode;
}

}  // namespace vantrel
