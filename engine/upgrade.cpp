#include "engine/upgrade.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <span>
#include <vector>

#include "engine/port_layer.h"
#include "engine/protocol.h"
#include "engine/status.h"
#include "engine/upgrade_state.h"

namespace vantrel {

namespace {

std::string formatLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string formatLine(const char* format, ...) {
    char text[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

}  // namespace

const char* const kRestartAdvice =
    "The device may need to be restarted (power off and on) before it can be updated again.";

const char* outcomeName(RunOutcome outcome) {
    switch (outcome) {
        case RunOutcome::Updated:
            return "updated";
        case RunOutcome::NoDevice:
            return "no device";
        case RunOutcome::DeviceFatal:
            return "device fatal";
        case RunOutcome::Stalled:
            return "stalled";
        case RunOutcome::Cancelled:
            return "cancelled";
        case RunOutcome::NotStarted:
            return "not started";
        case RunOutcome::ResendLimit:
            return "resend limit";
        case RunOutcome::OutputBusy:
            return "output busy";
    }
    return "unknown";
}

UpgradeRun::UpgradeRun(UpgradeState& state, PortLayer& ports, StatusSink& status, Clock& clock,
                       RunSettings settings)
    : state_(state), ports_(ports), status_(status), clock_(clock), settings_(settings) {}

void UpgradeRun::requestCancel() {
    cancel_.store(true);
    clock_.wake();
}

void UpgradeRun::log(const std::string& line) {
    statusText = line;
    logLine(status_, clock_, statusText);
}

bool UpgradeRun::pause(Clock::Duration d) {
    const Clock::TimePoint deadline = clock_.now() + d;
    while (!cancelled()) {
        if (clock_.now() >= deadline) return true;
        clock_.waitUntil(deadline);
    }
    return false;
}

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

RunOutcome UpgradeRun::onStartUpgrade() {
    status_.enableStart(false);
    resetUpgradeState(state_, status_);
    stats_ = {};
    replyWait_ = {};
    lateCounted_ = 0;
    log("Finding MIDI device...");

    RunOutcome outcome = RunOutcome::Updated;
    bool ready = false;
    unsigned failedPasses = 0;
    while (!ready) {
        const DiscoveryResult result = discoverDevice();
        if (cancelled()) {
            log("Upgrade cancelled.");
            outcome = RunOutcome::Cancelled;
            break;
        }
        if (result == DiscoveryResult::Ready) {
            ready = true;
        } else if (result == DiscoveryResult::Fatal) {
            log("no found!");
            outcome = RunOutcome::DeviceFatal;
            break;
        } else if (++failedPasses >= timing::kMaxDiscoveryPasses) {
            log("ERROR:: NO found MIDI Device!!!");
            explainNoDevice();
            outcome = RunOutcome::NoDevice;
            break;
        } else if (!pause(timing::kPassRetryPause)) {
            log("Upgrade cancelled.");
            outcome = RunOutcome::Cancelled;
            break;
        }
    }

    if (ready) {
        log("Success to find midi in out device!");
        describeFind();
        storeWriteState(state_, WriteState::Writing);
        switch (runWritePhase()) {
            case WriteEnd::Completed:
                outcome = RunOutcome::Updated;
                break;
            case WriteEnd::NotStarted:
                outcome = RunOutcome::NotStarted;
                break;
            case WriteEnd::Stalled:
                outcome = RunOutcome::Stalled;
                break;
            case WriteEnd::Cancelled:
                outcome = RunOutcome::Cancelled;
                break;
            case WriteEnd::ResendLimit:
                outcome = RunOutcome::ResendLimit;
                break;
            case WriteEnd::OutputBusy:
                outcome = RunOutcome::OutputBusy;
                break;
        }
    }

    ports_.closeInputs();
    // A cancelled run leaves no port open: on some systems an open output
    // keeps every other program off the device.
    if (outcome == RunOutcome::Cancelled) ports_.closeOutput();
    stats_.ended = clock_.now();
    cancel_.store(false);
    status_.enableStart(true);
    return outcome;
}

UpgradeRun::WriteEnd UpgradeRun::runWritePhase() {
    const auto startWrite = buildStartWrite(state_.totalPackets);
    WriteEnd end = WriteEnd::Completed;
    std::string busy;

    if (state_.updateInPort.load() == 0 || state_.updateOutPort == 0) {
        // The update-mode answer came after the last output's tests: nothing
        // was kept to send on, so nothing was written.
        end = WriteEnd::NotStarted;
    } else if (!ports_.claimOutput(busy)) {
        // Two writers on one device each take the other's packets for lost
        // ones and trade resends for ever: the second one stays off.
        end = WriteEnd::OutputBusy;
        ports_.closeOutput();
    } else {
        ports_.sendLong(startWrite);
        stats_.writeStarted = clock_.now();
        clock_.sleepFor(timing::kStartWritePause);
        if (loadWriteState(state_) == WriteState::Writing) {
            log("Flash writing");
            end = pacePackets();
        }
        // Nothing more is written: a window left open after its run must not
        // keep every other program off the device.
        ports_.releaseOutput();
    }

    switch (end) {
        case WriteEnd::NotStarted:
            status_.postProgressPos(state_.packetsSent);
            log("ERROR:: Device answered too late; click Start again");
            break;
        case WriteEnd::OutputBusy:
            status_.postProgressPos(state_.packetsSent);
            log("ERROR:: " + busy);
            break;
        case WriteEnd::Stalled:
            log(formatLine("ERROR:: Device stopped responding at packet %u of %u",
                           state_.packetsSent, state_.totalPackets));
            status_.postProgressPos(state_.packetsSent);
            break;
        case WriteEnd::ResendLimit:
            // The packet asked for is the last one sent; a resend before any
            // packet has sent the first.
            log(formatLine("ERROR:: Device asked for packet %u again %u times in a row; stopping",
                           std::max<std::uint32_t>(state_.packetsSent, 1), resendsInARow_));
            status_.postProgressPos(state_.packetsSent);
            break;
        case WriteEnd::Cancelled:
            log("Upgrade cancelled.");
            status_.postProgressPos(state_.packetsSent);
            break;
        case WriteEnd::Completed:
            status_.postProgressPos(state_.packetsSent);
            break;
    }
    // A device left half way through its update may not answer a Probe
    // again until it has been switched off and on; one that was never
    // written to needs nothing.
    if (end == WriteEnd::Stalled || end == WriteEnd::ResendLimit || end == WriteEnd::Cancelled)
        log(kRestartAdvice);
    log("The End!");
    return end;
}

UpgradeRun::WriteEnd UpgradeRun::pacePackets() {
    // Only a request for a new packet is progress: a device that asks for the
    // same one again and again is as stuck as a silent one.
    Clock::TimePoint deadline = clock_.now() + settings_.stallTimeout;
    resendsInARow_ = 0;
    while (loadWriteState(state_) == WriteState::Writing) {
        if (cancelled()) return WriteEnd::Cancelled;
        const DeviceSignal signal = takeSignal(state_);
        if (signal == DeviceSignal::Next) {
            resendsInARow_ = 0;
            if (state_.packetsSent == state_.totalPackets)
                storeWriteState(state_, WriteState::Done);
            sendNextPacket();
            status_.postProgressPos(state_.packetsSent);
            deadline = clock_.now() + settings_.stallTimeout;
        } else if (signal == DeviceSignal::Resend) {
            ++stats_.resendsAsked;
            if (++resendsInARow_ > settings_.maxResends) return WriteEnd::ResendLimit;
            stats_.mostResendsInARow = std::max(stats_.mostResendsInARow, resendsInARow_);
            if (state_.packetsSent > 0) --state_.packetsSent;
            sendNextPacket();
        } else if (clock_.now() >= deadline) {
            return WriteEnd::Stalled;
        } else {
            clock_.waitUntil(deadline);
        }
    }
    return WriteEnd::Completed;
}

void UpgradeRun::sendNextPacket() {
    if (state_.packetsSent >= state_.totalPackets) {
        log("Update Complete!");
        log("Please turn off the power and restart!");
        return;
    }
    const std::size_t length = std::min<std::size_t>(state_.imageLength, state_.image.size());
    const DataPacket packet =
        buildDataPacket(std::span<const std::uint8_t>(state_.image.data(), length),
                        state_.totalPackets, state_.packetsSent);
    ports_.sendLong(packet.view());
    ++stats_.packetsSent;
    // Counted whatever the send returned: only the device's resend sends it again.
    ++state_.packetsSent;
}

}  // namespace vantrel
