#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/clock.h"

namespace vantrel {

// Where everything that arrives on the open inputs goes. Called on a thread
// of the MIDI system: must only compare and store, never block.
class PortReceiver {
public:
    virtual ~PortReceiver() = default;
    // `input` is the device number the input was opened with; `bytes` are
    // one whole message, valid for the call only.
    virtual void onInput(unsigned input, std::span<const std::uint8_t> bytes) = 0;
    // A port or the MIDI system may have gone (see PortLayer::inputGone).
    virtual void onLost() = 0;
    // The transport sent the reply of armed case `which` (see
    // PortLayer::armReply) for the message from `input` that it hands to
    // onInput() next.
    virtual void onReplySent(unsigned input, std::size_t which) {
        (void)input;
        (void)which;
    }
};

// What the engine needs of the MIDI ports: up to ten inputs listened to at
// once and one output, by device number. It only carries bytes: what they
// mean is the engine's to decide.
class PortLayer {
public:
    struct Counts {
        unsigned inputs = 0;
        unsigned outputs = 0;
    };

    virtual ~PortLayer() = default;

    // Everything the inputs deliver goes to `receiver` (none: dropped). Set
    // only while no input is open; it must outlive the open inputs.
    virtual void setReceiver(PortReceiver* receiver) = 0;

    virtual Counts countDevices() = 0;
    virtual bool openInput(unsigned number) = 0;
    virtual bool openOutput(unsigned number) = 0;
    virtual void closeInputs() = 0;
    virtual void closeOutput() = 0;
    // 0 when sent, -1 when nothing was sent.
    virtual int sendLong(std::span<const std::uint8_t> bytes) = 0;

    // An armed reply (see the design's "Armed reply"): on a message from the
    // open input `input` equal to a case's trigger, the transport sends that
    // case's reply on the open output by itself, in the same cycle, once;
    // then tells the receiver (onReplySent) before it hands the message on.
    // True when armed; false when this transport has no such path or cannot
    // hold it: then nothing is armed and the caller sends its replies itself.
    // An earlier arming must have been taken back first.
    struct ArmedCase {
        std::span<const std::uint8_t> trigger;
        std::span<const std::uint8_t> reply;
    };
    virtual bool armReply(unsigned input, std::span<const ArmedCase> cases) {
        (void)input;
        (void)cases;
        return false;
    }
    // Takes the arming back: the case whose reply was sent, if one was; none
    // when none was, and from now on none will be.
    virtual std::optional<std::size_t> disarmReply() { return std::nullopt; }

    // The names of the ports as of the last countDevices(), for messages.
    virtual std::string inputName(unsigned number) const = 0;
    virtual std::string outputName(unsigned number) const = 0;

    // Makes this program the only one writing to the open output, until the
    // output is closed, releaseOutput() or the process ends. False when
    // another program is writing to it; `why` then says so in plain words.
    // `notes` gets plain lines to show either way: a warning when no lock
    // could be had and the output is written all the same, or how to
    // proceed past a holder. Ports that no other program can reach need no
    // claim.
    virtual bool claimOutput(std::string& why, std::vector<std::string>& notes) {
        (void)why;
        (void)notes;
        return true;
    }
    virtual void releaseOutput() {}

    // What has gone from under the run, so that it can stop at once instead
    // of waiting out a time-out: an open input or the open output (unplugged,
    // switched off, its program ended), or the MIDI system itself, whose
    // reason is then non-empty ("the JACK server stopped").
    virtual bool inputGone(unsigned number) const {
        (void)number;
        return false;
    }
    virtual bool outputGone() const { return false; }
    virtual std::string stoppedReason() const { return {}; }

    // Why the last failed open or send failed, in plain words; empty when the
    // MIDI system did not say.
    virtual std::string lastError() const = 0;
    // How long the transport takes to carry a message out and an answer back,
    // on top of the device's own time; zero where that is negligible.
    virtual Clock::Duration roundTripLatency() const = 0;
};

}  // namespace vantrel
