#include "engine/upgrade.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <span>

#include "engine/protocol.h"
#include "engine/status.h"
#include "engine/upgrade_state.h"
#include "engine/port_layer.h"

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

    if (state_.updateInPort.load() == 0 || state_.updateOutPort == 0) {
        // The update-mode answer came after the last output's tests: nothing
        // was kept to send on, so nothing was written.
        end = WriteEnd::NotStarted;
    } else {
        ports_.sendLong(startWrite);
        stats_.writeStarted = clock_.now();
        clock_.sleepFor(timing::kStartWritePause);
        if (loadWriteState(state_) == WriteState::Writing) {
            log("Flash writing");
            Clock::TimePoint deadline = clock_.now() + settings_.stallTimeout;
            while (loadWriteState(state_) == WriteState::Writing) {
                if (cancelled()) {
                    end = WriteEnd::Cancelled;
                    break;
                }
                const DeviceSignal signal = takeSignal(state_);
                if (signal == DeviceSignal::Next) {
                    if (state_.packetsSent == state_.totalPackets)
                        storeWriteState(state_, WriteState::Done);
                    sendNextPacket();
                    status_.postProgressPos(state_.packetsSent);
                    deadline = clock_.now() + settings_.stallTimeout;
                } else if (signal == DeviceSignal::Resend) {
                    ++stats_.resendsAsked;
                    if (state_.packetsSent > 0) --state_.packetsSent;
                    sendNextPacket();
                    deadline = clock_.now() + settings_.stallTimeout;
                } else if (clock_.now() >= deadline) {
                    end = WriteEnd::Stalled;
                    break;
                } else {
                    clock_.waitUntil(deadline);
                }
            }
        }
    }

    switch (end) {
        case WriteEnd::NotStarted:
            status_.postProgressPos(state_.packetsSent);
            log("ERROR:: Device answered too late; click Start again");
            break;
        case WriteEnd::Stalled:
            log(formatLine("ERROR:: Device stopped responding at packet %u of %u",
                           state_.packetsSent, state_.totalPackets));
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
    log("The End!");
    return end;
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
