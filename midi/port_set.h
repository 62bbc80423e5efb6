#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "engine/port_layer.h"
#include "midi/backend.h"

namespace vantrel {

class StatusSink;
struct UpgradeState;

// Up to ten inputs and one output over a MIDI backend, by device number; its
// input handler turns what arrives on the inputs into changes of the upgrade
// state.
class MidiPortSet final : public PortLayer {
public:
    static constexpr unsigned kInputSlots = 10;

    // `clock` is woken whenever a pacing request is stored.
    MidiPortSet(MidiBackend& backend, UpgradeState& state, StatusSink& status, Clock& clock);
    ~MidiPortSet() override;
    MidiPortSet(const MidiPortSet&) = delete;
    MidiPortSet& operator=(const MidiPortSet&) = delete;

    Counts countDevices() override;
    bool openInput(unsigned number) override;  // number below kInputSlots
    bool openOutput(unsigned number) override;
    void closeInputs() override;
    void closeOutput() override;
    int sendLong(std::span<const std::uint8_t> bytes) override;
    std::string lastError() const override { return lastError_; }
    Clock::Duration roundTripLatency() const override;

    // The input handler: runs on the backend's thread, only compares and stores.
    void onInputEvent(unsigned slot, std::span<const std::uint8_t> bytes);

    MidiBackend& backend() { return backend_; }

private:
    MidiBackend& backend_;
    UpgradeState& state_;
    StatusSink& status_;
    Clock& clock_;
    std::array<bool, kInputSlots> inputOpen_{};
    bool outputOpen_ = false;
    std::string lastError_;
};

}  // namespace vantrel
