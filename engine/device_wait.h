#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "engine/types.h"

namespace vantrel {

class DeviceScan;
class PortLayer;
class StatusSink;

namespace timing {
// Between two looks for a device or a port that is waited for. A look for a
// device is a scan, which itself listens a second after its Probes.
inline constexpr std::chrono::milliseconds kWaitRescanPause{500};
// How often the wait says how long it has left.
inline constexpr std::chrono::seconds kWaitLineStep{5};
}  // namespace timing

enum class WaitEnd { Found, TimedOut, Cancelled };

// Waits, up to a time given once, for what a command needs before it starts:
// outputs named on the command line to exist, and a device of a model to
// answer. Looks again and again, pausing between looks, and says what it
// waits for and how long it has left; says nothing when what it waits for is
// there at the first look. The scans it makes send nothing but Probes, and
// their own lines are not shown.
//
// Runs on one thread; requestCancel() may come from any thread.
class DeviceWait {
public:
    // The time starts now, and is shared by every wait of this object.
    DeviceWait(PortLayer& ports, StatusSink& status, Clock& clock, Clock::Duration timeout);
    ~DeviceWait();
    DeviceWait(const DeviceWait&) = delete;
    DeviceWait& operator=(const DeviceWait&) = delete;

    // Until every name of `wanted` stands for at least one output (see
    // chooseOutput(); one that stands for several is the caller's to refuse).
    WaitEnd forOutputs(const std::vector<std::string>& wanted);
    // Until a device of `model` answers a Probe on one of `outputs` (full
    // names; empty: on any output), in either mode.
    WaitEnd forDevice(const ModelId& model, const std::vector<std::string>& outputs = {});

    void requestCancel();

private:
    class Quiet;
    // Pauses until the next look; says how long is left when it is time to.
    // False when cancelled or out of time.
    bool nextLook(const std::string& what, bool& said);
    void log(const std::string& line);

    PortLayer& ports_;
    StatusSink& status_;
    Clock& clock_;
    Clock::TimePoint deadline_;
    Clock::TimePoint nextLine_{};
    std::atomic<bool> cancel_{false};
    std::unique_ptr<Quiet> quiet_;
    std::unique_ptr<DeviceScan> scan_;
};

}  // namespace vantrel
