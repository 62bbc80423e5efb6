#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/clock.h"

namespace vantrel {

class PortLayer;
class StatusSink;
struct UpgradeState;

namespace timing {
// A scan listens to this many inputs at most; a machine with more is scanned
// on the first ones, and says so.
inline constexpr unsigned kMaxScanInputs = 32;
}  // namespace timing

enum class DeviceMode { Normal, Update };

// "normal" or "update".
const char* deviceModeName(DeviceMode mode);

// One answer to one Probe: the output the device listens on and the input it
// answered on, by number and by name as of the scan.
struct FoundDevice {
    unsigned output = 0;
    unsigned input = 0;
    std::string outputName;
    std::string inputName;
    std::uint32_t version = 0;  // the version value of its reply
    DeviceMode mode = DeviceMode::Update;
    bool operator==(const FoundDevice&) const = default;
};

struct ScanRequest {
    // The outputs to probe, by full name; empty: every output.
    std::vector<std::string> outputs;
    // Probe the outputs that have not answered again, a pass at a time as a
    // run does, until each has answered or the passes run out. Otherwise one
    // pass is enough (a pass spoilt by late replies is always made again).
    bool untilEachAnswers = false;
};

enum class ScanEnd { Done, NoInputs, Cancelled };

struct ScanResult {
    ScanEnd end = ScanEnd::Done;
    // Every answer, by output then input; an output answered on two inputs
    // shows twice.
    std::vector<FoundDevice> devices;
    // Requested outputs that gave no answer (or were not there).
    std::vector<std::string> unanswered;
    unsigned inputs = 0;    // MIDI inputs on the machine, at the last pass
    unsigned listened = 0;  // of which were opened
    unsigned outputs = 0;
    unsigned passes = 0;
    std::uint32_t lateReplies = 0;  // replies that came after their Probe's wait
    Clock::Duration replyWait{};    // the wait of the last pass
};

// Finds every device of the loaded file's model among the MIDI ports: every
// input is listened to, and the outputs are probed one at a time with the
// same waits as a run's discovery, each Probe in a window of its own, so that
// each answer is tied to the output it answers and the input it came on. It
// sends nothing but the Probe, and leaves no port open.
//
// Runs on one thread; requestCancel() may come from any thread.
class DeviceScan {
public:
    DeviceScan(UpgradeState& state, PortLayer& ports, StatusSink& status, Clock& clock);

    ScanResult scan(const ScanRequest& request = {});
    void requestCancel();

private:
    struct Pass {
        std::vector<FoundDevice> found;
        bool cancelled = false;
        bool noInputs = false;
    };
    Pass runPass(const ScanRequest& request, const std::vector<std::string>& pending,
                 ScanResult& result);
    // One output: open, Probe, wait, and what came in its window. False when
    // cancelled.
    bool probeOutput(unsigned output, std::vector<FoundDevice>& found);
    bool pause(Clock::Duration d);
    void log(const std::string& line);
    void logCause();

    UpgradeState& state_;
    PortLayer& ports_;
    StatusSink& status_;
    Clock& clock_;
    std::atomic<bool> cancel_{false};
    Clock::Duration replyWait_{};
    std::uint32_t lastWindow_ = 0;
};

}  // namespace vantrel
