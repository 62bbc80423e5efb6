/*
 * Waits for a device that has been written to be switched off and on, then checks which version it
 * reports. verify() attaches a fresh RunState to the handler and the prober, then loops: it finds
 * the device's ports again by name, reopens its input when needed, probes its output once per
 * interval, and reads only answers from that input. Missing ports, an unanswered probe or a probe
 * that could not be sent mark the device as restarted. The file's version, or any answer after a
 * restart, decides the result. Cancel, a stopped MIDI system or the deadline end the loop
 * undecided, and each ending logs one line.
 */
#include "engine/update_verify.h"

#include <algorithm>

#include "engine/format_line.h"
#include "engine/port_layer.h"
#include "engine/protocol.h"
#include "engine/run_state.h"
#include "engine/status.h"
#include "engine/upgrade.h"

namespace vantrel {

namespace {

// Rounds up, so 0.2 s left shows as 1 s. A negative duration is clamped to zero, so an overdue
// deadline shows 0.
long long wholeSeconds(Clock::Duration d) {
    return static_cast<long long>(
        std::chrono::ceil<std::chrono::seconds>(std::max(d, Clock::Duration::zero())).count());
}

std::string shown(std::uint32_t version) {
    return deviceVersionText(version).value_or("1.00");
}

// "V1.02", as the file's version is shown everywhere.
std::string fileVersionShown(const VersionChars& version) {
    // Stops at the first zero character and puts a dot after the first one: {'1','0','2'} gives
    // "V1.02", and {'1',0,x} gives "V1".
    std::string text = "V";
    for (std::size_t k = 0; k < version.size() && version[k] != 0; ++k) {
        if (k == 1) text += '.';
        text += static_cast<char>(version[k]);
    }
    return text;
}

}  // namespace

const char* verifyEndName(VerifyEnd end) {
    switch (end) {
        case VerifyEnd::Verified:
            return "verified";
        case VerifyEnd::Mismatch:
            return "version mismatch";
        case VerifyEnd::TimedOut:
            return "not verified";
        case VerifyEnd::Cancelled:
            return "cancelled";
        case VerifyEnd::Lost:
            return "lost";
    }
    // Reached only for a value outside the enumerators.
    return "unknown";
}

UpdateVerifier::UpdateVerifier(PortLayer& ports, StatusSink& status, Clock& clock)
    : PortSession(ports, status, clock) {}

void UpdateVerifier::log(const std::string& line) {
    logLine(status_, clock_, line);
}

std::optional<UpdateVerifier::Ports> UpdateVerifier::findPorts(const FoundDevice& device) {
    const PortLayer::Counts counts = ports_.countDevices();
    std::optional<unsigned> output;
    std::optional<unsigned> input;
    // Takes the first output and the first input whose current names match the stored ones; their
    // indices may differ from when the device was written.
    for (unsigned j = 0; j < counts.outputs && !output; ++j)
        if (ports_.outputName(j) == device.outputName) output = j;
    for (unsigned i = 0; i < counts.inputs && !input; ++i)
        if (ports_.inputName(i) == device.inputName) input = i;
    if (!output || !input) return std::nullopt;
    return Ports{*output, *input};
}

VerifyResult UpdateVerifier::verify(const FoundDevice& device, const LoadedImage& image,
                                    Clock::Duration timeout) {
    using namespace timing;
    VerifyResult result;
    // Everything is closed before the handler is pointed at the new RunState, so no open input can
    // deliver into the state of an earlier run.
    ports_.closeInputs();
    ports_.closeOutput();
    state_ = std::make_unique<RunState>();
    handler_.attach(*state_, image.modelId);
    ports_.setReceiver(&handler_);
    prober_.start(*state_, image.modelId);

    // None when the version characters are not three digits. No answer can then verify, and only
    // an answer after a restart ends the loop, as Mismatch.
    const auto file = fileVersionValue(image.fileVersion);
    const std::string fileText = fileVersionShown(image.fileVersion);
    log(
        formatLine("Verifying: switch the device off and on; waiting up to %lld s for it to "
                   "answer again",
                   wholeSeconds(timeout)));

    const Clock::TimePoint start = clock_.now();
    const Clock::TimePoint deadline = start + timeout;
    Clock::TimePoint nextCountdown = start + kVerifyCountdownStep;
    std::optional<unsigned> listening;  // the input open now
    bool silentProbe = false;           // the last Probe had no answer in its window
    bool decided = false;
    bool openSaid = false;

    while (!decided) {
        if (prober_.stopped()) break;
        // A late answer to the last Probe: the device is there, only slow.
        if (prober_.passWasSpoilt()) silentProbe = false;
        // A silent probe from the last pass counts as a restart only here, after a late answer to
        // it has had the chance to clear it.
        if (silentProbe) result.restarted = true;
        silentProbe = false;

        const auto found = findPorts(device);
        if (!found) {
            // Switched off: its ports are gone for now.
            result.restarted = true;
            if (listening) ports_.closeInputs();
            listening.reset();
        } else {
            // Reopens when the device's input index has changed or its port has gone, as with a
            // device that comes back under another number.
            if (listening != found->input || ports_.inputGone(found->input)) {
                ports_.closeInputs();
                listening.reset();
                if (ports_.openInput(found->input)) {
                    listening = found->input;
                } else if (!openSaid) {
                    openSaid = true;
                    log(formatLine("Open MIDI In %d error", static_cast<int>(found->input)));
                    if (const std::string cause = ports_.lastError(); !cause.empty()) log(cause);
                }
            }
            if (listening) {
                const Prober::Shot shot = prober_.probe(found->output);
                if (shot.sent == Prober::Sent::Stopped) break;
                std::optional<ReplyRecord> answer;
                if (shot.sent == Prober::Sent::Yes)
                    for (const ReplyRecord& r : prober_.answersTo(shot))
                        if (r.input == *listening) answer = r;
                ports_.closeOutput();
                if (!answer) {
                    // A sent probe with no answer is judged on the next pass. One that could not
                    // be sent counts as a restart at once.
                    silentProbe = shot.sent == Prober::Sent::Yes;
                    if (shot.sent != Prober::Sent::Yes) result.restarted = true;
                } else {
                    result.versionAfter = answer->version;
                    result.modeAfter =
                        answer->mode == kModeNormal ? DeviceMode::Normal : DeviceMode::Update;
                    const bool current = file && answer->version == *file;
                    // A different version decides only after a restart, because before the power
                    // cycle the device still reports its old version. For example, an old 101
                    // against file 102 keeps the wait going.
                    if (current || result.restarted) {
                        result.end = current ? VerifyEnd::Verified : VerifyEnd::Mismatch;
                        decided = true;
                        break;
                    }
                }
            }
        }

        const Clock::TimePoint now = clock_.now();
        if (now >= deadline) break;
        if (now >= nextCountdown) {
            log(formatLine("Waiting for the device to answer again: %lld s left",
                           wholeSeconds(deadline - now)));
            while (nextCountdown <= now) nextCountdown += kVerifyCountdownStep;
        }
        // Waits one probe interval, or less near the deadline. A false return ends the loop
        // undecided, and cancel_ and stoppedReason() below tell why.
        if (!prober_.pause(std::min<Clock::Duration>(kVerifyProbeInterval, deadline - now))) break;
    }
    ports_.closeInputs();
    ports_.closeOutput();

    if (!decided) {
        // Cancel is checked before a stopped MIDI system, and both before the time-out. The
        // time-out line says whether the device ever answered.
        if (cancel_.load()) {
            result.end = VerifyEnd::Cancelled;
            log("Verifying cancelled.");
        } else if (std::string stopped = ports_.stoppedReason(); !stopped.empty()) {
            result.end = VerifyEnd::Lost;
            log("ERROR:: " + stopped);
        } else {
            result.end = VerifyEnd::TimedOut;
            if (result.versionAfter)
                log(formatLine(
                    "ERROR:: Not verified: the device still reports %s (file %s) and "
                    "was not seen to restart within %lld s",
                    shown(*result.versionAfter).c_str(), fileText.c_str(), wholeSeconds(timeout)));
            else
                log(
                    formatLine("ERROR:: Not verified: the device did not answer again within "
                               "%lld s",
                               wholeSeconds(timeout)));
        }
    } else if (result.end == VerifyEnd::Verified) {
        log("Verified: device now reports " + shown(*result.versionAfter) + " (file " + fileText +
            ")");
    } else if (!file) {
        log("ERROR:: Not verified: device now reports " + shown(*result.versionAfter) +
            ", and the file's version (" + fileText + ") is not a number to compare it with");
    } else {
        log("ERROR:: Version mismatch: device now reports " + shown(*result.versionAfter) +
            ", not the file's " + fileText);
    }
    // Cleared here, so a cancel request made during this wait does not carry over to the next
    // call.
    cancel_.store(false);
    return result;
}

}  // namespace vantrel
