#include "engine/device_scan.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "engine/port_layer.h"
#include "engine/protocol.h"
#include "engine/run_state.h"
#include "engine/status.h"
#include "engine/upgrade.h"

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

// A device may answer more than once; its last answer counts.
std::map<unsigned, ReplyRecord> byInput(const std::vector<ReplyRecord>& answers) {
    std::map<unsigned, ReplyRecord> last;
    for (const ReplyRecord& r : answers) last[r.input] = r;
    return last;
}

}  // namespace

DeviceScan::DeviceScan(PortLayer& ports, StatusSink& status, Clock& clock)
    : PortSession(ports, status, clock) {}

void DeviceScan::log(const std::string& line) {
    logLine(status_, clock_, line);
}

bool DeviceScan::probeOutput(unsigned output, std::vector<FoundDevice>& found) {
    const Prober::Shot shot = prober_.probe(output);
    if (shot.sent == Prober::Sent::Stopped) {
        ports_.closeOutput();
        return false;
    }
    if (shot.sent != Prober::Sent::Yes) return true;

    auto answers = byInput(prober_.answersTo(shot));
    if (!answers.empty() && prober_.mayBeLate(shot)) {
        // Asked again, alone: only the inputs that answer again are this
        // output's; the others answered an earlier Probe, late.
        const Prober::Shot second = prober_.again(shot);
        if (second.sent == Prober::Sent::Stopped) {
            ports_.closeOutput();
            return false;
        }
        const auto confirmed = byInput(prober_.answersTo(second));
        bool refuted = false;
        for (auto it = answers.begin(); it != answers.end();) {
            if (confirmed.count(it->first) != 0) {
                ++it;
            } else {
                it = answers.erase(it);
                refuted = true;
            }
        }
        if (refuted) prober_.refute(shot);
    }
    ports_.closeOutput();
    for (const auto& [input, r] : answers)
        found.push_back({output, input, ports_.outputName(output), ports_.inputName(input),
                         r.version,
                         r.mode == kModeNormal ? DeviceMode::Normal : DeviceMode::Update});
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
    result.listened = prober_.listen(listened);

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
    // Late answers to the last Probes come while the inputs still listen, so
    // that they are counted, as a run counts those that come in its pause
    // between passes. A scan that probes again does so after this.
    if (!pass.cancelled && !targets.empty()) {
        pass.listened = true;
        if (!prober_.linger(kLateAnswerListen)) pass.cancelled = true;
    }
    ports_.closeInputs();
    return pass;
}

ScanResult DeviceScan::scan(const ModelId& model, const ScanRequest& request) {
    using namespace timing;
    ScanResult result;
    ports_.closeInputs();
    state_ = std::make_unique<RunState>();
    handler_.attach(*state_, model);
    ports_.setReceiver(&handler_);
    prober_.start(*state_, model);
    status_.postProgressPos(0);
    std::vector<std::string> pending = request.outputs;

    for (unsigned pass = 1; pass <= kMaxDiscoveryPasses; ++pass) {
        result.passes = pass;
        result.replyWait = prober_.wait();

        Pass found = runPass(request, pending, result);
        if (found.cancelled || cancel_.load()) {
            result.end = ScanEnd::Cancelled;
            break;
        }
        if (found.noInputs) {
            result.end = ScanEnd::NoInputs;
            break;
        }

        const bool atLongest = prober_.wait() >= kMaxProbeReplyWait;
        const bool spoilt = prober_.passWasSpoilt() || entangled(found.found);
        if (spoilt && !atLongest && pass < kMaxDiscoveryPasses) {
            // An answer that missed its window may have landed in the next
            // output's: nothing of this pass can be trusted.
            log("Some answers could not be tied to one output within " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::milliseconds>(result.replyWait)
                        .count()) +
                " ms; probing again with a longer wait");
            continue;
        }
        if (spoilt && prober_.slowestUntied()) result.tooLate = prober_.tooLateLine();

        for (auto& device : found.found) {
            std::erase(pending, device.outputName);
            result.devices.push_back(std::move(device));
        }
        if (!request.untilEachAnswers || pending.empty() || pass == kMaxDiscoveryPasses) break;
        // Passes a second apart, as a run's: the listening after the Probes
        // is that second, unless there was nothing to probe.
        if (!found.listened && !prober_.pause(kPassRetryPause)) {
            result.end = ScanEnd::Cancelled;
            break;
        }
    }

    result.lateReplies = prober_.lateReplies();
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
