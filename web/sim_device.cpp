/*
 * Passes bytes sent to the simulated access to the device model with the clock's current time, and
 * queues each reply the model returns to reach the page after that reply's own delay. reportJson
 * sums up the model's counters and rebuilt image as one JSON object.
 */
#include "web/sim_device.h"

#include <utility>
#include <vector>

#include "image/sha256.h"

extern "C" {
// web/library_vantrel.js
void vantrel_sim_emit(const std::uint8_t* p, unsigned size);
}

namespace vantrel {

SimulatedDevice::SimulatedDevice(DeviceConfig config, Clock& clock)
    : model_(std::move(config)), clock_(clock) {}

void SimulatedDevice::receive(std::span<const std::uint8_t> bytes) {
    for (DeviceModel::Reply& reply : model_.receive(bytes, clock_.now())) {
        // Each work owns its reply's bytes, which must outlive this loop.
        scheduler_.schedule(reply.delay, [bytes = std::move(reply.bytes)] {
            vantrel_sim_emit(bytes.data(), static_cast<unsigned>(bytes.size()));
        });
    }
}

std::string SimulatedDevice::reportJson() const {
    const auto& s = model_.stats();
    return "{\"packets\":" + std::to_string(s.packetsAccepted) +
           ",\"resendsAsked\":" + std::to_string(s.resendsAsked) +
           ",\"badPackets\":" + std::to_string(s.badPackets) +
           ",\"complete\":" + (s.complete ? "true" : "false") +
           ",\"length\":" + std::to_string(model_.image().size()) + ",\"sha256\":\"" +
           Sha256::hex(Sha256::of(model_.image())) + "\"}";
}

}  // namespace vantrel
