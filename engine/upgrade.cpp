#include "engine/upgrade.h"

#include "engine/format_line.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <span>
#include <vector>

#include "engine/port_layer.h"
#include "engine/protocol.h"
#include "engine/run_state.h"
#include "engine/status.h"

namespace vantrel {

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
        case RunOutcome::Lost:
            return "lost";
        case RunOutcome::Skipped:
            return "skipped";
        case RunOutcome::KeptNewer:
            return "kept newer";
    }
    return "unknown";
}

UpgradeRun::UpgradeRun(PortLayer& ports, StatusSink& status, Clock& clock, RunSettings settings)
    : PortSession(ports, status, clock), settings_(settings) {}

std::optional<FoundDevice> UpgradeRun::found() const {
    const RunState& s = *state_;
    const std::uint32_t in = s.updateInPort.load();
    if (s.updateOutPort == 0 || in == 0) return std::nullopt;
    FoundDevice device;
    device.output = s.updateOutPort - 1;
    device.input = in - 1;
    device.outputName = ports_.outputName(device.output);
    device.inputName = ports_.inputName(device.input);
    for (const ReplyRecord& r : s.replies.inWindow(s.updateReplyWindow.load()))
        if (r.input == device.input) device.version = r.version;
    device.mode = (s.discoveryFlags & kTakenNormal) ? DeviceMode::Normal : DeviceMode::Update;
    return device;
}

void UpgradeRun::log(const std::string& line) {
    statusText = line;
    logLine(status_, clock_, statusText);
}

std::string UpgradeRun::lostWhileWriting() const {
    if (std::string stopped = ports_.stoppedReason(); !stopped.empty()) return stopped;
    // Ports that come and go before the write phase are a device restarting
    // into update mode; from StartWrite on, the device's own ports are the run.
    if (ports_.outputGone() && state_->updateOutPort != 0)
        return "MIDI port '" + ports_.outputName(state_->updateOutPort - 1) + "' has gone";
    const std::uint32_t in = state_->pacingInput.load();
    if (in != 0 && ports_.inputGone(in - 1))
        return "MIDI port '" + ports_.inputName(in - 1) + "' has gone";
    return {};
}

RunOutcome UpgradeRun::onStartUpgrade(const LoadedImage& image) {
    status_.enableStart(false);
    // A fresh state for every run: nothing an earlier run left behind can
    // reach this one. No input is open while the handler is pointed at it.
    ports_.closeInputs();
    state_ = std::make_unique<RunState>();
    image_ = &image;
    handler_.attach(*state_, image.modelId);
    ports_.setReceiver(&handler_);
    prober_.start(*state_, image.modelId);
    status_.postProgressPos(0);
    stats_ = {};
    log("Finding MIDI device...");

    RunOutcome outcome = RunOutcome::Updated;
    bool ready = false;
    unsigned failedPasses = 0;
    lost_.clear();
    while (!ready) {
        const DiscoveryResult result = discoverDevice();
        if (cancelled()) {
            log("Upgrade cancelled.");
            outcome = RunOutcome::Cancelled;
            break;
        }
        if (std::string stopped = ports_.stoppedReason(); !stopped.empty()) {
            log("ERROR:: " + stopped);
            outcome = RunOutcome::Lost;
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
        } else {
            // A device that is not plugged in yet gets a hint while the run
            // keeps probing, instead of ten silent seconds.
            if (failedPasses == 1 && result == DiscoveryResult::NoAnswer &&
                state_->answersHeard.load() == 0 && state_->lateReplies.load() == 0)
                log(
                    formatLine("No device answered yet: plug it in and switch it on; probing "
                               "again every second, %u passes in all",
                               timing::kMaxDiscoveryPasses));
            if (!pause(timing::kPassRetryPause)) {
                if (cancelled()) {
                    log("Upgrade cancelled.");
                    outcome = RunOutcome::Cancelled;
                } else {
                    log("ERROR:: " + ports_.stoppedReason());
                    outcome = RunOutcome::Lost;
                }
                break;
            }
        }
    }

    if (ready) {
        log("Success to find midi in out device!");
        describeFind();
        ready = false;
        if (const auto leftAlone = checkVersions()) {
            outcome = *leftAlone;
            // Nothing is written: the device's output is let go at once.
            ports_.closeOutput();
        } else {
            ready = true;
        }
    }
    if (ready) {
        storeWriteState(*state_, WriteState::Writing);
        switch (runWritePhase()) {
            case WriteEnd::Completed:
                outcome = RunOutcome::Updated;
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
            case WriteEnd::Lost:
                outcome = RunOutcome::Lost;
                break;
        }
    }

    ports_.closeInputs();
    // A cancelled run leaves no port open: on some systems an open output
    // keeps every other program off the device.
    if (outcome == RunOutcome::Cancelled) ports_.closeOutput();
    stats_.ended = clock_.now();
    stats_.lateReplies = prober_.lateReplies();
    stats_.replyWait = prober_.wait();
    image_ = nullptr;
    cancel_.store(false);
    status_.enableStart(true);
    return outcome;
}

UpgradeRun::WriteEnd UpgradeRun::runWritePhase() {
    RunState& s = *state_;
    const auto startWrite = buildStartWrite(image_->totalPackets);
    WriteEnd end = WriteEnd::Completed;
    std::string busy;
    std::vector<std::string> notes;

    // Pacing requests count only from the input the device answered on:
    // another device's notes must not pace this one.
    s.pacingInput.store(s.updateInPort.load());
    if (!ports_.claimOutput(busy, notes)) {
        // Two writers on one device each take the other's packets for lost
        // ones and trade resends for ever: the second one stays off.
        end = WriteEnd::OutputBusy;
        ports_.closeOutput();
    } else {
        for (const auto& note : notes) log(note);
        ports_.sendLong(startWrite);
        stats_.writeStarted = clock_.now();
        clock_.sleepFor(timing::kStartWritePause);
        if (loadWriteState(s) == WriteState::Writing) {
            log("Flash writing");
            end = pacePackets();
        }
        // Nothing more is written: a window left open after its run must not
        // keep every other program off the device.
        ports_.releaseOutput();
    }

    switch (end) {
        case WriteEnd::OutputBusy:
            status_.postProgressPos(state_->packetsSent);
            log("ERROR:: " + busy);
            for (const auto& note : notes) log(note);
            break;
        case WriteEnd::Stalled:
            log(formatLine("ERROR:: Device stopped responding at packet %u of %u",
                           state_->packetsSent, image_->totalPackets));
            status_.postProgressPos(state_->packetsSent);
            break;
        case WriteEnd::ResendLimit:
            // The packet asked for is the last one sent; a resend before any
            // packet has sent the first.
            log(formatLine("ERROR:: Device asked for packet %u again %u times in a row; stopping",
                           std::max<std::uint32_t>(state_->packetsSent, 1), resendsInARow_));
            status_.postProgressPos(state_->packetsSent);
            break;
        case WriteEnd::Cancelled:
            log("Upgrade cancelled.");
            status_.postProgressPos(state_->packetsSent);
            break;
        case WriteEnd::Lost:
            log("ERROR:: " + lost_);
            status_.postProgressPos(state_->packetsSent);
            break;
        case WriteEnd::Completed:
            status_.postProgressPos(state_->packetsSent);
            break;
    }
    // A device left half way through its update may not answer a Probe
    // again until it has been switched off and on; one that was never
    // written to needs nothing.
    if (end == WriteEnd::Stalled || end == WriteEnd::ResendLimit || end == WriteEnd::Cancelled ||
        end == WriteEnd::Lost)
        log(kRestartAdvice);
    log("The End!");
    return end;
}

UpgradeRun::WriteEnd UpgradeRun::pacePackets() {
    // Only a request for a new packet is progress: a device that asks for the
    // same one again and again is as stuck as a silent one.
    RunState& s = *state_;
    Clock::TimePoint deadline = clock_.now() + settings_.stallTimeout;
    resendsInARow_ = 0;
    armRefused_ = false;
    armNext();
    while (loadWriteState(s) == WriteState::Writing) {
        if (cancelled()) {
            settleArmed(deadline);
            return WriteEnd::Cancelled;
        }
        lost_ = lostWhileWriting();
        if (!lost_.empty()) {
            settleArmed(deadline);
            return WriteEnd::Lost;
        }
        const bool answered = s.repliesSent.exchange(0) != 0;
        const DeviceSignal signal = takeSignal(s);
        // A request the transport answered came before any left in the
        // signal cell: that one found no arming, so it came after the fire
        // (or before the arming, and then the fire answered a repeat of it).
        const bool moved = (answered || signal != DeviceSignal::None || clock_.now() >= deadline) &&
                           settleArmed(deadline);
        if (signal == DeviceSignal::Next) {
            resendsInARow_ = 0;
            if (state_->packetsSent == image_->totalPackets) storeWriteState(s, WriteState::Done);
            sendNextPacket();
            status_.postProgressPos(state_->packetsSent);
            deadline = clock_.now() + settings_.stallTimeout;
        } else if (signal == DeviceSignal::Resend) {
            ++stats_.resendsAsked;
            if (++resendsInARow_ > settings_.maxResends) {
                settleArmed(deadline);
                return WriteEnd::ResendLimit;
            }
            stats_.mostResendsInARow = std::max(stats_.mostResendsInARow, resendsInARow_);
            if (state_->packetsSent > 0) --state_->packetsSent;
            sendNextPacket();
        } else if (!moved) {
            if (clock_.now() >= deadline) return WriteEnd::Stalled;
            armNext();
            clock_.waitUntil(deadline);
            continue;
        }
        if (loadWriteState(s) == WriteState::Writing) armNext();
    }
    settleArmed(deadline);
    return WriteEnd::Completed;
}

void UpgradeRun::armNext() {
    if (armed_ || armRefused_) return;
    const std::uint32_t input = state_->pacingInput.load();
    if (input == 0) return;
    const std::uint32_t sent = state_->packetsSent;
    const std::uint32_t total = image_->totalPackets;
    std::array<PortLayer::ArmedCase, kArmedCases> cases{};
    armedCount_ = 0;
    auto add = [&](DeviceSignal signal, std::span<const std::uint8_t> note, std::uint32_t packet) {
        armedPackets_[armedCount_] = buildDataPacket(image_->body, total, packet);
        cases[armedCount_] = {note, armedPackets_[armedCount_].view()};
        armedSignals_[armedCount_++] = signal;
    };
    // The request after the last packet ends the update: the worker's own.
    if (sent < total) add(DeviceSignal::Next, kNextNote, sent);
    // One resend more than allowed ends the run instead: nothing to send.
    if (resendsInARow_ < settings_.maxResends)
        add(DeviceSignal::Resend, kResendNote, sent > 0 ? sent - 1 : 0);
    if (armedCount_ == 0) return;
    armed_ = ports_.armReply(input - 1, {cases.data(), armedCount_});
    armRefused_ = !armed_;
}

bool UpgradeRun::settleArmed(Clock::TimePoint& deadline) {
    if (!armed_) return false;
    armed_ = false;
    const auto which = ports_.disarmReply();
    if (!which || *which >= armedCount_) return false;
    // As the worker would have answered the same request.
    if (armedSignals_[*which] == DeviceSignal::Next) {
        resendsInARow_ = 0;
        deadline = clock_.now() + settings_.stallTimeout;
    } else {
        ++stats_.resendsAsked;
        ++resendsInARow_;
        stats_.mostResendsInARow = std::max(stats_.mostResendsInARow, resendsInARow_);
        if (state_->packetsSent > 0) --state_->packetsSent;
    }
    ++stats_.packetsSent;
    ++state_->packetsSent;
    if (armedSignals_[*which] == DeviceSignal::Next) status_.postProgressPos(state_->packetsSent);
    return true;
}

void UpgradeRun::sendNextPacket() {
    if (state_->packetsSent >= image_->totalPackets) {
        log("Update Complete!");
        log("Please turn off the power and restart!");
        return;
    }
    const DataPacket packet =
        buildDataPacket(image_->body, image_->totalPackets, state_->packetsSent);
    ports_.sendLong(packet.view());
    ++stats_.packetsSent;
    // Counted whatever the send returned: only the device's resend sends it again.
    ++state_->packetsSent;
}

}  // namespace vantrel
