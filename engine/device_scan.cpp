#include "engine/device_scan.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "engine/port_layer.h"
#include "engine/protocol.h"
#include "engine/status.h"
#include "engine/upgrade.h"
#include "engine/upgrade_state.h"

namespace vantrel {

namespace {

// An output answered on two inputs, or an input for two outputs: what a
// device that answers later than the wait leaves behind, its answer landing
// in the next output's window. Devices that share an input, or answer on two,
// look the same until the wait is as long as it gets.
bool entangled(const std::vector<FoundDevice>& found) {
    for (std::size_t a = 0; a < found.size(); ++a)
        for (std::size_t b = a + 1; b < found.size(); ++b)
            if ((found[a].output == found[b].output) != (found[a].input == found[b].input))
                return true;
    return false;
}

}  // namespace

const char* deviceModeName(DeviceMode mode) {
    return mode == DeviceMode::Normal ? "normal" : "update";
}

DeviceScan::DeviceScan(UpgradeState& state, PortLayer& ports, StatusSink& status, Clock& clock)
    : state_(state), ports_(ports), status_(status), clock_(clock) {}

void DeviceScan::requestCancel() {
    cancel_.store(true);
    clock_.wake();
}

bool DeviceScan::pause(Clock::Duration d) {
    const Clock::TimePoint deadline = clock_.now() + d;
    while (!cancel_.load()) {
        if (clock_.now() >= deadline) return true;
        clock_.waitUntil(deadline);
    }
    return false;
}

void DeviceScan::log(const std::string& line) {
    logLine(status_, clock_, line);
}

void DeviceScan::logCause() {
    const std::string cause = ports_.lastError();
    if (!cause.empty()) log(cause);
}

bool DeviceScan::probeOutput(unsigned output, std::vector<FoundDevice>& found) {
    using namespace timing;
    if (!ports_.openOutput(output)) {
        log("Open MIDI Out " + std::to_string(output) + " error");
        logCause();
        return true;
    }
    if (!pause(kOutputOpenPause)) return false;

    if (++lastWindow_ == 0) ++lastWindow_;
    const std::uint32_t window = lastWindow_;
    state_.probeWindow.store(window);
    if (ports_.sendLong(buildProbe(state_.modelId)) != 0) {
        state_.probeWindow.store(0);
        log("Probe not sent on MIDI Out " + std::to_string(output));
        logCause();
        ports_.closeOutput();
        return true;
    }
    const bool waited = pause(replyWait_);
    // From here on a reply is late: the handler counts it so, and it is
    // never taken for an answer on the output probed next.
    state_.probeWindow.store(0);
    ports_.closeOutput();
    if (!waited) return false;

    // A device may answer more than once; its last answer counts.
    std::map<unsigned, FoundDevice> byInput;
    for (const ReplyRecord& r : state_.replies.inWindow(window)) {
        byInput[r.input] = {output,
                            r.input,
                            ports_.outputName(output),
                            ports_.inputName(r.input),
                            r.version,
                            r.mode == kModeNormal ? DeviceMode::Normal : DeviceMode::Update};
    }
    for (auto& [input, device] : byInput) found.push_back(std::move(device));
    return true;
}

DeviceScan::Pass DeviceScan::runPass(const ScanRequest& request,
                                     const std::vector<std::string>& pending, ScanResult& result) {
    using namespace timing;
    Pass pass;
    ports_.closeInputs();
    ports_.closeOutput();
    const PortLayer::Counts counts = ports_.countDevices();
    result.inputs = counts.inputs;
    result.outputs = counts.outputs;
    if (counts.inputs == 0) {
        log("Can not found any MIDI devices, please plug device and restart program");
        pass.noInputs = true;
        return pass;
    }

    const unsigned listened = std::min(counts.inputs, kMaxScanInputs);
    if (listened < counts.inputs)
        log("Listening to the first " + std::to_string(listened) + " of " +
            std::to_string(counts.inputs) + " MIDI inputs");
    result.listened = 0;
    for (unsigned i = 0; i < listened; ++i) {
        if (ports_.openInput(i)) {
            ++result.listened;
            continue;
        }
        log("Open MIDI In " + std::to_string(i) + " error");
        logCause();
    }

    std::vector<unsigned> targets;
    for (unsigned j = 0; j < counts.outputs; ++j) {
        const bool wanted =
            request.outputs.empty() ||
            std::find(pending.begin(), pending.end(), ports_.outputName(j)) != pending.end();
        if (wanted) targets.push_back(j);
    }
    for (const unsigned j : targets) {
        if (!probeOutput(j, pass.found)) {
            pass.cancelled = true;
            break;
        }
    }
    ports_.closeInputs();
    return pass;
}

ScanResult DeviceScan::scan(const ScanRequest& request) {
    using namespace timing;
    ScanResult result;
    resetUpgradeState(state_, status_);
    std::vector<std::string> pending = request.outputs;
    std::uint32_t lateCounted = 0;

    for (unsigned pass = 1; pass <= kMaxDiscoveryPasses; ++pass) {
        result.passes = pass;
        if (replyWait_ == Clock::Duration{})
            replyWait_ = kProbeReplyWait + kLatencyMargin * ports_.roundTripLatency();
        result.replyWait = replyWait_;

        Pass found = runPass(request, pending, result);
        if (found.cancelled || cancel_.load()) {
            result.end = ScanEnd::Cancelled;
            break;
        }
        if (found.noInputs) {
            result.end = ScanEnd::NoInputs;
            break;
        }

        const std::uint32_t late = state_.lateReplies.load();
        const bool cameLate = late != lateCounted;
        result.lateReplies += late - lateCounted;
        lateCounted = late;
        if ((cameLate || entangled(found.found)) && replyWait_ < kMaxProbeReplyWait &&
            pass < kMaxDiscoveryPasses) {
            // An answer that missed its window may have landed in the next
            // output's: nothing of this pass can be trusted.
            replyWait_ = std::min<Clock::Duration>(2 * replyWait_, kMaxProbeReplyWait);
            log("Some answers could not be tied to one output within " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::milliseconds>(result.replyWait)
                        .count()) +
                " ms; probing again with a longer wait");
            continue;
        }

        for (auto& device : found.found) {
            std::erase(pending, device.outputName);
            result.devices.push_back(std::move(device));
        }
        if (!request.untilEachAnswers || pending.empty() || pass == kMaxDiscoveryPasses) break;
        if (!pause(kPassRetryPause)) {
            result.end = ScanEnd::Cancelled;
            break;
        }
    }

    ports_.closeInputs();
    ports_.closeOutput();
    std::sort(result.devices.begin(), result.devices.end(),
              [](const FoundDevice& a, const FoundDevice& b) {
                  return std::pair(a.output, a.input) < std::pair(b.output, b.input);
              });
    if (!request.outputs.empty()) result.unanswered = std::move(pending);
    cancel_.store(false);
    return result;
}

}  // namespace vantrel
