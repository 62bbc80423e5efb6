#include "engine/upgrade.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <span>

#include "engine/protocol.h"
#include "engine/status.h"
#include "engine/upgrade_state.h"
#include "midi/port_set.h"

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

UpgradeRun::UpgradeRun(UpgradeState& state, MidiPortSet& ports, StatusSink& status, Clock& clock,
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

DiscoveryResult UpgradeRun::discoverDevice() {
    using namespace timing;
    ++stats_.passes;
    ports_.closeInputs();
    ports_.closeOutput();

    MidiPortSet::Counts counts;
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

    for (unsigned i = 0; i < counts.inputs; ++i)
        if (!ports_.openInput(i)) log(formatLine("Open MIDI In %d error", static_cast<int>(i)));

    const auto probe = buildProbe(state_.modelId);
    for (unsigned j = 0; j < counts.outputs; ++j) {
        if (!ports_.openOutput(j)) {
            log(formatLine("Open MIDI Out %d error", static_cast<int>(j)));
            continue;
        }
        if (!pause(kOutputOpenPause)) return DiscoveryResult::NoAnswer;
        if (ports_.sendLong(probe) != 0) {
            ports_.closeOutput();
            continue;
        }
        if (!pause(kProbeReplyWait)) return DiscoveryResult::NoAnswer;

        // A reply is credited to the first output whose tests see it; the
        // normal-mode test comes first and each test fires once per run.
        if (state_.normalInPort.load() != 0 && !(state_.discoveryFlags & kTakenNormal)) {
            state_.discoveryFlags |= kTakenNormal;
            ports_.closeOutput();
            pause(kNormalModePause);
            break;
        }
        if (state_.updateInPort.load() != 0 && !(state_.discoveryFlags & kTakenUpdate)) {
            state_.updateOutPort = j + 1;
            state_.discoveryFlags |= kTakenUpdate;
            break;
        }
        ports_.closeOutput();
    }

    if (state_.updateInPort.load() != 0) return DiscoveryResult::Ready;
    if (state_.normalInPort.load() != 0) return DiscoveryResult::NormalOnly;
    return DiscoveryResult::NoAnswer;
}

RunOutcome UpgradeRun::onStartUpgrade() {
    status_.enableStart(false);
    resetUpgradeState(state_, status_);
    stats_ = {};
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
