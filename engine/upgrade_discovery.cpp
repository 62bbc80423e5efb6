// The discovery passes of an upgrade run: opening the ports, probing each
// output, and saying what was found.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "engine/format_line.h"
#include "engine/port_layer.h"
#include "engine/protocol.h"
#include "engine/upgrade.h"
#include "engine/upgrade_state.h"

namespace vantrel {

void UpgradeRun::logCause() {
    const std::string cause = ports_.lastError();
    if (!cause.empty()) log(cause);
}

UpgradeRun::ProbeStep UpgradeRun::probeOutput(unsigned j) {
    using namespace timing;
    if (!ports_.openOutput(j)) {
        log(formatLine("Open MIDI Out %d error", static_cast<int>(j)));
        logCause();
        return ProbeStep::Next;
    }
    if (!pause(kOutputOpenPause)) return ProbeStep::Cancelled;

    // A window number of its own for this Probe; 0 means none is open.
    if (++lastWindow_ == 0) ++lastWindow_;
    const std::uint32_t window = lastWindow_;
    state_.probeWindow.store(window);
    if (ports_.sendLong(buildProbe(state_.modelId)) != 0) {
        state_.probeWindow.store(0);
        log(formatLine("Probe not sent on MIDI Out %d", static_cast<int>(j)));
        logCause();
        ports_.closeOutput();
        return ProbeStep::Next;
    }
    const bool waited = pause(replyWait_);
    // Closed before the ports are read: a reply that comes from now on is
    // late, and the handler counts it so.
    state_.probeWindow.store(0);
    if (!waited) return ProbeStep::Cancelled;

    // Only a reply that came while this output's window was open counts for
    // it; the normal-mode test comes first and each test fires once per run.
    if (state_.normalInPort.load() != 0 && state_.normalReplyWindow.load() == window &&
        !(state_.discoveryFlags & kTakenNormal)) {
        state_.discoveryFlags |= kTakenNormal;
        ports_.closeOutput();
        log(
            formatLine("Device answered in normal mode, waiting for it to restart in update mode "
                       "(pass %u of %u)",
                       stats_.passes, kMaxDiscoveryPasses));
        return pause(kNormalModePause) ? ProbeStep::TakenNormal : ProbeStep::Cancelled;
    }
    if (state_.updateInPort.load() != 0 && state_.updateReplyWindow.load() == window &&
        !(state_.discoveryFlags & kTakenUpdate)) {
        state_.updateOutPort = j + 1;
        state_.discoveryFlags |= kTakenUpdate;
        return ProbeStep::TakenUpdate;
    }
    ports_.closeOutput();
    return ProbeStep::Next;
}

namespace {

// "41 42 43 44 45 (ABCDE)": the bytes, and the characters where printable.
std::string modelIdText(const ModelId& id) {
    std::string hex;
    std::string chars;
    for (const std::uint8_t b : id) {
        hex += formatLine("%s%02X", hex.empty() ? "" : " ", b);
        chars += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
    }
    return hex + " (" + chars + ")";
}

std::vector<unsigned> inputsIn(std::uint32_t bits) {
    std::vector<unsigned> inputs;
    for (unsigned i = 0; i < 32; ++i)
        if (bits & (1u << i)) inputs.push_back(i);
    return inputs;
}

}  // namespace

void UpgradeRun::describeFind() {
    const unsigned out = state_.updateOutPort - 1;
    const unsigned in = state_.updateInPort.load() - 1;
    log("Device found on MIDI output '" + ports_.outputName(out) + "', answering on input '" +
        ports_.inputName(in) + "'");
    const auto answered = inputsIn(state_.answeredInputs.load());
    if (answered.size() > 1) {
        std::string names;
        for (const unsigned i : answered)
            names += (names.empty() ? "'" : ", '") + ports_.inputName(i) + "'";
        log("Warning: more than one device of this model answered (on inputs " + names +
            "); only the one on output '" + ports_.outputName(out) +
            "' is written. Unplug the others to choose for sure.");
    }
}

void UpgradeRun::explainNoDevice() {
    if (state_.normalInPort.load() != 0) {
        log("The device answered only in normal mode and did not restart in update mode: put it "
            "into update mode by hand (see its manual), then try again.");
    } else if (stats_.lateReplies != 0) {
        log(formatLine(
            "The device answered, but each time later than the %lld ms waited for it; "
            "check the MIDI connection, then try again.",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(replyWait_).count())));
    } else {
        log("No device answered the probe for model ID " + modelIdText(state_.modelId) +
            ": is this firmware file meant for the connected device, and is it plugged in?");
    }
}

DiscoveryResult UpgradeRun::discoverDevice() {
    using namespace timing;
    ++stats_.passes;
    ports_.closeInputs();
    ports_.closeOutput();

    PortLayer::Counts counts;
    for (unsigned poll = 0; poll < kMaxCountPolls; ++poll) {
        counts = ports_.countDevices();
        if (counts.inputs != 0 && counts.outputs != 0) break;
        if (!pause(kEmptyPollPause)) return DiscoveryResult::NoAnswer;
    }

    if (counts.inputs == 0) {
        log("Can not found any MIDI devices, please plug device and restart program");
        return DiscoveryResult::Fatal;
    }
    if (counts.inputs > kMaxInputDevices || counts.outputs > kMaxOutputDevices) {
        log(formatLine("Found %d MIDI In Devices and %d MIDI Out Devices",
                       static_cast<int>(counts.inputs), static_cast<int>(counts.outputs)));
        log("Too many MIDI devices, please remove some and restart program");
        return DiscoveryResult::Fatal;
    }

    for (unsigned i = 0; i < counts.inputs; ++i) {
        if (ports_.openInput(i)) continue;
        log(formatLine("Open MIDI In %d error", static_cast<int>(i)));
        logCause();
    }

    if (replyWait_ == Clock::Duration{})
        replyWait_ = kProbeReplyWait + kLatencyMargin * ports_.roundTripLatency();
    stats_.replyWait = replyWait_;
    bool takenUpdate = false;
    for (unsigned j = 0; j < counts.outputs; ++j) {
        const ProbeStep step = probeOutput(j);
        if (step == ProbeStep::Cancelled) {
            ports_.closeOutput();
            return DiscoveryResult::NoAnswer;
        }
        if (step == ProbeStep::TakenUpdate) takenUpdate = true;
        if (step != ProbeStep::Next) break;
    }

    const std::uint32_t late = state_.lateReplies.load();
    const bool cameLate = late != lateCounted_;
    stats_.lateReplies += late - lateCounted_;
    lateCounted_ = late;
    if (takenUpdate) return DiscoveryResult::Ready;
    if (cameLate) {
        // The device answers, but slower than this wait: wait longer next time
        // instead of tying its answer to an output it did not come from.
        replyWait_ = std::min<Clock::Duration>(2 * replyWait_, kMaxProbeReplyWait);
        return DiscoveryResult::NoAnswer;
    }
    if (state_.normalInPort.load() != 0) return DiscoveryResult::NormalOnly;
    return DiscoveryResult::NoAnswer;
}

}  // namespace vantrel
