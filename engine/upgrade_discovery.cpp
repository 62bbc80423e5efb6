// The discovery passes of an upgrade run: opening the ports, probing each
// output, and saying what was found.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "engine/format_line.h"
#include "engine/port_layer.h"
#include "engine/protocol.h"
#include "engine/run_state.h"
#include "engine/upgrade.h"

namespace vantrel {

// Probes output j once and classifies the result for the loop in discoverDevice. It returns
// Cancelled when the prober reports Stopped, and Next when no probe went out or no answer is
// credited to this output. It returns TakenNormal after the normal-mode pause, and TakenUpdate
// once the output is recorded. An answer is credited only when the reply window stamped on it
// equals this shot's window.
UpgradeRun::ProbeStep UpgradeRun::probeOutput(unsigned j) {
    using namespace timing;
    RunState& s = *state_;
    const Prober::Shot shot = prober_.probe(j);
    if (shot.sent == Prober::Sent::Stopped) return ProbeStep::Cancelled;
    // A shot that was neither sent nor stopped leaves this output untested, and the loop goes on
    // to the next output.
    if (shot.sent != Prober::Sent::Yes) return ProbeStep::Next;

    // Only an answer that came while this output's window was open counts
    // for it; the normal-mode test comes first and each test fires once per
    // run.
    if (s.normalInPort.load() != 0 && s.normalReplyWindow.load() == shot.window &&
        !(s.discoveryFlags & kTakenNormal)) {
        s.discoveryFlags |= kTakenNormal;
        // The output is closed before the wait because the device is expected to restart.
        // TakenNormal then ends this pass's output loop in discoverDevice.
        ports_.closeOutput();
        log(
            formatLine("Device answered in normal mode, waiting for it to restart in update mode "
                       "(pass %u of %u)",
                       stats_.passes, kMaxDiscoveryPasses));
        // A pause that returns false means the wait was cut short, and that is reported as
        // Cancelled rather than TakenNormal.
        return pause(kNormalModePause) ? ProbeStep::TakenNormal : ProbeStep::Cancelled;
    }
    // Port numbers are stored 1-based, with 0 meaning none. That is why the replies below are
    // matched against in - 1.
    const std::uint32_t in = s.updateInPort.load();
    if (in != 0 && s.updateReplyWindow.load() == shot.window &&
        !(s.discoveryFlags & kTakenUpdate)) {
        // Nothing is written unless this output is known to be the one that
        // answered: when an earlier Probe may still be answered late, this
        // output is asked again, alone, and must answer on the same input.
        if (prober_.mayBeLate(shot)) {
            const Prober::Shot second = prober_.again(shot);
            if (second.sent == Prober::Sent::Stopped) return ProbeStep::Cancelled;
            const auto answers = prober_.answersTo(second);
            const bool confirmed =
                second.sent == Prober::Sent::Yes &&
                std::any_of(answers.begin(), answers.end(), [in](const ReplyRecord& r) {
                    // Example: updateInPort 3 is input index 2, so only an update-mode answer on
                    // input 2 confirms the output.
                    return r.input == in - 1 && r.mode == kModeUpdate;
                });
            if (!confirmed) {
                // Not this output's answer, unless the device has just gone
                // away (a restart): then it was, and is simply not there now.
                if (!ports_.inputGone(in - 1)) prober_.refute(shot);
                ports_.closeOutput();
                return ProbeStep::Next;
            }
        }
        // Stored 1-based so that 0 still means no output, and describeFind subtracts 1 again. The
        // output is not closed on this path.
        s.updateOutPort = j + 1;
        s.discoveryFlags |= kTakenUpdate;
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
        // The separator is added only once hex is non-empty, so there is no leading space. Each
        // byte becomes two upper-case hex digits.
        hex += formatLine("%s%02X", hex.empty() ? "" : " ", b);
        // Anything outside 0x20..0x7E is shown as '.'.
        chars += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
    }
    return hex + " (" + chars + ")";
}

// Returns the positions of the set bits, lowest first. For example, a mask of 0b1010 gives inputs
// 1 and 3, and a mask of 0 gives an empty list.
std::vector<unsigned> inputsIn(std::uint32_t bits) {
    std::vector<unsigned> inputs;
    for (unsigned i = 0; i < 32; ++i)
        if (bits & (1u << i)) inputs.push_back(i);
    return inputs;
}

}  // namespace

// Both stored indices are 1-based. The method therefore expects updateOutPort and updateInPort to
// be non-zero, as they are after probeOutput returns TakenUpdate.
void UpgradeRun::describeFind() {
    const RunState& s = *state_;
    const unsigned out = s.updateOutPort - 1;
    const unsigned in = s.updateInPort.load() - 1;
    log("Device found on MIDI output '" + ports_.outputName(out) + "', answering on input '" +
        ports_.inputName(in) + "'");
    const auto answered = inputsIn(s.answeredInputs.load());
    // Each set bit is one input on which a reply for this model came. More than one bit means
    // several matching devices, and only the chosen output is written.
    if (answered.size() > 1) {
        std::string names;
        for (const unsigned i : answered)
            names += (names.empty() ? "'" : ", '") + ports_.inputName(i) + "'";
        log("Warning: more than one device of this model answered (on inputs " + names +
            "); only the one on output '" + ports_.outputName(out) +
            "' is written. Unplug the others to choose for sure.");
    }
}

// Reads the characters as a decimal number, most significant first. For example, '0','1','2','3'
// gives 123. Any character outside '0'..'9' makes the result nullopt.
std::optional<std::uint32_t> fileVersionValue(const VersionChars& version) {
    std::uint32_t value = 0;
    for (const std::uint8_t c : version) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// A result of nullopt lets the run go on, and an outcome ends it before writing. With no device
// found, there is nothing to compare, so the run goes on.
std::optional<RunOutcome> UpgradeRun::checkVersions() {
    const auto device = found();
    if (!device) return std::nullopt;
    const auto file = fileVersionValue(image_->fileVersion);
    // A non-numeric file version stops the run only when skipSame or noDowngrade asks for a
    // comparison.
    const bool guarded = settings_.skipSame || settings_.noDowngrade;
    if (!file) {
        if (!guarded) return std::nullopt;
        log("The file's version is not a number, so it cannot be compared with the device's: "
            "not written");
        return RunOutcome::NotStarted;
    }
    // The text forms are used only in the log and fall back to "1.00" when deviceVersionText gives
    // none. The decisions below compare the numbers.
    const std::string deviceText = deviceVersionText(device->version).value_or("1.00");
    const std::string fileText = "V" + deviceVersionText(*file).value_or("1.00");
    // Equal versions are skipped only with skipSame. Without it, they fall through the downgrade
    // test, which they do not meet, and the write goes ahead.
    if (device->version == *file && settings_.skipSame) {
        log("The device already runs this version (" + deviceText + ", file " + fileText +
            "): not written");
        return RunOutcome::Skipped;
    }
    // A newer device version is refused only with noDowngrade. Otherwise a note is logged and
    // nullopt lets the downgrade proceed.
    if (device->version > *file) {
        if (settings_.noDowngrade) {
            log("The device runs a newer version (" + deviceText + ") than the file (" + fileText +
                "): not written, as downgrades are refused");
            return RunOutcome::KeptNewer;
        }
        log("Note: the file (" + fileText + ") is older than the device's version (" + deviceText +
            "): this is a downgrade");
    }
    return std::nullopt;
}

// Logs one reason, in order of priority: answers that could not be tied to an output in time, then
// a device that answered only in normal mode, and otherwise no answer at all.
void UpgradeRun::explainNoDevice() {
    if (prober_.slowestUntied()) {
        log(prober_.tooLateLine());
    } else if (state_->normalInPort.load() != 0) {
        log("The device answered only in normal mode and did not restart in update mode: put it "
            "into update mode by hand (see its manual), then try again.");
    } else {
        log("No device answered the probe for model ID " + modelIdText(image_->modelId) +
            ": is this firmware file meant for the connected device, and is it plugged in?");
    }
}

// Runs one discovery pass. It counts the pass, closes every port, waits for inputs and outputs to
// appear, checks the counts against the limits, then probes the outputs in order until one is
// taken or the pass is cancelled. The result is Ready for an update-mode device tied to an output,
// NormalOnly for a normal-mode answer alone, Fatal after a logged message, and NoAnswer otherwise.
DiscoveryResult UpgradeRun::discoverDevice() {
    using namespace timing;
    RunState& s = *state_;
    ++stats_.passes;
    // Closing first makes each pass start with no open ports, including the output that a
    // TakenUpdate leaves open.
    ports_.closeInputs();
    ports_.closeOutput();

    PortLayer::Counts counts;
    // Polls up to kMaxCountPolls times, pausing after each count that lacks inputs or outputs. If
    // the polls run out, the last counts are judged below.
    for (unsigned poll = 0; poll < kMaxCountPolls; ++poll) {
        counts = ports_.countDevices();
        if (counts.inputs != 0 && counts.outputs != 0) break;
        // A pause that is cut short ends the pass as NoAnswer, not as Fatal.
        if (!pause(kEmptyPollPause)) return DiscoveryResult::NoAnswer;
    }

    // No inputs is fatal even when outputs exist. No outputs with inputs present is not fatal: the
    // output loop simply does nothing.
    if (counts.inputs == 0) {
        log("Can not found any MIDI devices, please plug device and restart program");
        return DiscoveryResult::Fatal;
    }
    if (counts.inputs > kMaxInputDevices || counts.outputs > kMaxOutputDevices) {
        log(formatLine("Found %d MIDI In Devices and %d MIDI Out Devices",
                       static_cast<int>(counts.inputs), static_cast<int>(counts.outputs)));
        log("Too many MIDI devices, please remove some and restart program");
        log(kTooManyPortsWayOut);
        return DiscoveryResult::Fatal;
    }

    // The prober is told the input count before any probe goes out, and the reply wait it then
    // gives is kept in stats_.
    prober_.listen(counts.inputs);
    stats_.replyWait = prober_.wait();
    bool takenUpdate = false;
    for (unsigned j = 0; j < counts.outputs; ++j) {
        const ProbeStep step = probeOutput(j);
        if (step == ProbeStep::Cancelled) {
            ports_.closeOutput();
            return DiscoveryResult::NoAnswer;
        }
        if (step == ProbeStep::TakenUpdate) takenUpdate = true;
        // Only Next continues the loop. Both TakenNormal and TakenUpdate stop it, so after a
        // normal-mode answer the remaining outputs wait for a later pass.
        if (step != ProbeStep::Next) break;
    }

    // Read whether or not an output was taken, but a taken update output still returns Ready ahead
    // of it.
    const bool spoilt = prober_.passWasSpoilt();
    if (takenUpdate) return DiscoveryResult::Ready;
    // Answers that could not be tied to their outputs: nothing of this pass
    // is believed, and the next one waits longer.
    if (spoilt) return DiscoveryResult::NoAnswer;
    // A normal-mode answer recorded during the run, with no update output taken, gives NormalOnly.
    if (s.normalInPort.load() != 0) return DiscoveryResult::NormalOnly;
    return DiscoveryResult::NoAnswer;
}

}  // namespace vantrel
