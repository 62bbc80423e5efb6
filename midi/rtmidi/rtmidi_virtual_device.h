#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "midi/backend.h"

namespace vantrel {

// A simulated device's pair of virtual ports through RtMidi. Under ALSA its
// input is the client "<name>-in" with the port "in", its output the client
// "<name>-out" with the port "out", which others list as "<name>-in:in C:P"
// and "<name>-out:out C:P" (C:P the sequencer address). CoreMIDI shows a
// virtual port by its own name alone, so there the ports are called
// "<name>-in" and "<name>-out". WinMM has no virtual ports.
class RtMidiVirtualDevice final : public MidiVirtualDevice {
public:
    // `api` as for RtMidiBackend. Throws std::invalid_argument for a name
    // RtMidiBackend does not offer, std::runtime_error, saying why, when the
    // ports cannot be made.
    RtMidiVirtualDevice(const std::string& api, const std::string& name, Receiver receiver);
    ~RtMidiVirtualDevice() override;
    RtMidiVirtualDevice(const RtMidiVirtualDevice&) = delete;
    RtMidiVirtualDevice& operator=(const RtMidiVirtualDevice&) = delete;

    std::string apiName() const override;
    // Found in the system's listing when the ports were made; the bare
    // "<name>-in:in" when the listing did not tell them apart (another
    // client of the same name).
    std::string inputPortName() const override;
    std::string outputPortName() const override;
    bool send(std::span<const std::uint8_t> bytes) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel
