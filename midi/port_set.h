#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "engine/port_layer.h"
#include "midi/backend.h"

namespace vantrel {

class OutputLock;

// Up to ten inputs and one output over a MIDI backend, by device number. It
// carries bytes and nothing else: what arrives on the inputs goes up to the
// engine's receiver as (input, bytes), what the engine sends goes down.
class MidiPortSet final : public PortLayer {
public:
    static constexpr unsigned kInputSlots = 10;
    // A scan over many devices listens to more inputs than a run does.
    static constexpr unsigned kMaxInputSlots = 32;
    // The cases one arming carries at most.
    static constexpr std::size_t kMaxArmedCases = 4;

    // `inputSlots` (at most kMaxInputSlots) is how many inputs may be open
    // at once.
    explicit MidiPortSet(MidiBackend& backend, unsigned inputSlots = kInputSlots);
    ~MidiPortSet() override;
    MidiPortSet(const MidiPortSet&) = delete;
    MidiPortSet& operator=(const MidiPortSet&) = delete;

    void setReceiver(PortReceiver* receiver) override;
    Counts countDevices() override;
    bool openInput(unsigned number) override;  // number below inputSlots()
    bool openOutput(unsigned number) override;
    void closeInputs() override;
    void closeOutput() override;
    int sendLong(std::span<const std::uint8_t> bytes) override;
    std::string inputName(unsigned number) const override;
    std::string outputName(unsigned number) const override;
    bool claimOutput(std::string& why, std::vector<std::string>& notes) override;
    void releaseOutput() override;
    std::string lastError() const override { return lastError_; }
    Clock::Duration roundTripLatency() const override;
    bool inputGone(unsigned number) const override;
    bool outputGone() const override;
    std::string stoppedReason() const override { return backend_.stoppedReason(); }
    bool armReply(unsigned input, std::span<const ArmedCase> cases) override;
    std::optional<std::size_t> disarmReply() override { return backend_.disarmReply(); }

    // Claims of the open output go through `lock`, which must outlive the
    // port set. None (the default) for ports no other program can reach, such
    // as in-memory ones: every claim then succeeds.
    void useOutputLock(OutputLock* lock) { outputLock_ = lock; }

    MidiBackend& backend() { return backend_; }
    unsigned inputSlots() const { return inputSlots_; }

private:
    MidiBackend& backend_;
    // Read on the backend's threads; set only while no input is open. A loss
    // notice may come at any time, so it reaches the receiver under this
    // mutex, which setReceiver() takes too: once that has returned, the old
    // receiver is never called again and may go.
    std::atomic<PortReceiver*> receiver_{nullptr};
    std::mutex lossMutex_;
    unsigned inputSlots_;
    std::array<bool, kMaxInputSlots> inputOpen_{};
    bool outputOpen_ = false;
    unsigned outputNumber_ = 0;  // while outputOpen_
    OutputLock* outputLock_ = nullptr;
    std::string lastError_;
};

}  // namespace vantrel
