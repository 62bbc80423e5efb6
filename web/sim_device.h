#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine/clock.h"
#include "sim/device_model.h"
#include "web/web_scheduler.h"

namespace vantrel {

// The device model behind the page's simulated MIDI access (web/sim_midi.js):
// what the access's output is sent reaches receive(); the model's answers go
// back to the access's input after the model's own delays, as a real
// device's would.
class SimulatedDevice {
public:
    SimulatedDevice(DeviceConfig config, Clock& clock);

    void receive(std::span<const std::uint8_t> bytes);

    const DeviceModel& model() const { return model_; }
    // One JSON object: packets, resendsAsked, badPackets, complete, length
    // and sha256 of the image rebuilt, as vantrel-devsim reports them.
    std::string reportJson() const;

private:
    DeviceModel model_;
    Clock& clock_;
    WebScheduler scheduler_;  // last: its work reaches the members above
};

}  // namespace vantrel
