#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine/clock.h"

namespace vantrel {

// What the run needs of the MIDI ports: up to ten inputs listened to at once
// and one output, by device number. The port layer turns what arrives on the
// inputs into changes of the upgrade state.
class PortLayer {
public:
    struct Counts {
        unsigned inputs = 0;
        unsigned outputs = 0;
    };

    virtual ~PortLayer() = default;

    virtual Counts countDevices() = 0;
    virtual bool openInput(unsigned number) = 0;
    virtual bool openOutput(unsigned number) = 0;
    virtual void closeInputs() = 0;
    virtual void closeOutput() = 0;
    // 0 when sent, -1 when nothing was sent.
    virtual int sendLong(std::span<const std::uint8_t> bytes) = 0;

    // The names of the ports as of the last countDevices(), for messages.
    virtual std::string inputName(unsigned number) const = 0;
    virtual std::string outputName(unsigned number) const = 0;

    // Makes this program the only one writing to the open output, until the
    // output is closed, releaseOutput() or the process ends. False when
    // another program is writing to it, or it cannot be made sure that none
    // is; `why` then says so in plain words. Ports that no other program can
    // reach need no claim.
    virtual bool claimOutput(std::string& why) {
        (void)why;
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
