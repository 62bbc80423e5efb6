#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "engine/port_layer.h"
#include "midi/backend.h"

namespace vantrel {

class OutputLock;
class StatusSink;
struct UpgradeState;

// Up to ten inputs and one output over a MIDI backend, by device number; its
// input handler turns what arrives on the inputs into changes of the upgrade
// state.
class MidiPortSet final : public PortLayer {
public:
    static constexpr unsigned kInputSlots = 10;
    // A scan over many devices listens to more inputs than a run does.
    static constexpr unsigned kMaxInputSlots = 32;

    // `clock` is woken whenever a pacing request is stored. `inputSlots`
    // (at most kMaxInputSlots) is how many inputs may be open at once.
    MidiPortSet(MidiBackend& backend, UpgradeState& state, StatusSink& status, Clock& clock,
                unsigned inputSlots = kInputSlots);
    ~MidiPortSet() override;
    MidiPortSet(const MidiPortSet&) = delete;
    MidiPortSet& operator=(const MidiPortSet&) = delete;

    Counts countDevices() override;
    bool openInput(unsigned number) override;  // number below inputSlots()
    bool openOutput(unsigned number) override;
    void closeInputs() override;
    void closeOutput() override;
    int sendLong(std::span<const std::uint8_t> bytes) override;
    std::string inputName(unsigned number) const override;
    std::string outputName(unsigned number) const override;
    bool claimOutput(std::string& why) override;
    void releaseOutput() override;
    std::string lastError() const override { return lastError_; }
    Clock::Duration roundTripLatency() const override;
    bool inputGone(unsigned number) const override;
    bool outputGone() const override;
    std::string stoppedReason() const override { return backend_.stoppedReason(); }

    // Claims of the open output go through `lock`, which must outlive the
    // port set. None (the default) for ports no other program can reach, such
    // as in-memory ones: every claim then succeeds.
    void useOutputLock(OutputLock* lock) { outputLock_ = lock; }

    // The input handler: runs on the backend's thread, only compares and stores.
    void onInputEvent(unsigned slot, std::span<const std::uint8_t> bytes);

    MidiBackend& backend() { return backend_; }
    unsigned inputSlots() const { return inputSlots_; }

private:
    MidiBackend& backend_;
    UpgradeState& state_;
    StatusSink& status_;
    Clock& clock_;
    unsigned inputSlots_;
    std::array<bool, kMaxInputSlots> inputOpen_{};
    bool outputOpen_ = false;
    unsigned outputNumber_ = 0;  // while outputOpen_
    OutputLock* outputLock_ = nullptr;
    std::string lastError_;
};

}  // namespace vantrel
