#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "midi/backend.h"

namespace vantrel {

class Clock;
class StatusSink;
struct UpgradeState;

// Up to ten inputs and one output, by device number; turns what arrives on the
// inputs into changes of the upgrade state.
class MidiPortSet {
public:
    static constexpr unsigned kInputSlots = 10;

    struct Counts {
        unsigned inputs = 0;
        unsigned outputs = 0;
    };

    // `clock` is woken whenever a pacing request is stored.
    MidiPortSet(MidiBackend& backend, UpgradeState& state, StatusSink& status, Clock& clock);
    ~MidiPortSet();
    MidiPortSet(const MidiPortSet&) = delete;
    MidiPortSet& operator=(const MidiPortSet&) = delete;

    Counts countDevices();
    bool openInput(unsigned number);  // number below kInputSlots
    bool openOutput(unsigned number);
    void closeInputs();
    void closeOutput();
    // 0 when sent, -1 when nothing was sent.
    int sendLong(std::span<const std::uint8_t> bytes);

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
};

}  // namespace vantrel
