#include "midi/port_set.h"

#include <chrono>

#include "engine/protocol.h"
#include "engine/status.h"
#include "engine/upgrade_state.h"

namespace vantrel {

namespace {
// Pacing notes are Note On messages: status plus two data bytes at most.
constexpr std::size_t kMaxShortMessage = 3;
}  // namespace

MidiPortSet::MidiPortSet(MidiBackend& backend, UpgradeState& state, StatusSink& status,
                         Clock& clock)
    : backend_(backend), state_(state), status_(status), clock_(clock) {}

// The handlers point at this object: every input must be closed before it goes.
MidiPortSet::~MidiPortSet() {
    closeInputs();
    closeOutput();
}

PortLayer::Counts MidiPortSet::countDevices() {
    backend_.refresh();
    return {static_cast<unsigned>(backend_.inputNames().size()),
            static_cast<unsigned>(backend_.outputNames().size())};
}

bool MidiPortSet::openInput(unsigned number) {
    if (number >= kInputSlots) {
        lastError_ = "input " + std::to_string(number) + " is beyond the " +
                     std::to_string(kInputSlots) + " inputs listened to";
        return false;
    }
    // A second open of a listening slot would leave two handlers feeding it.
    if (inputOpen_[number]) {
        backend_.closeInput(number);
        inputOpen_[number] = false;
    }
    // The slot is bound here, not taken from the backend, so a delivery can
    // never name a slot other than the one that was opened.
    const bool opened =
        backend_.openInput(number, [this, number](unsigned, std::span<const std::uint8_t> bytes) {
            onInputEvent(number, bytes);
        });
    inputOpen_[number] = opened;
    if (!opened) lastError_ = backend_.lastError();
    return opened;
}

bool MidiPortSet::openOutput(unsigned number) {
    // The backend drops the previous output in any case, so a failed open
    // leaves none.
    outputOpen_ = backend_.openOutput(number);
    if (!outputOpen_) lastError_ = backend_.lastError();
    return outputOpen_;
}

void MidiPortSet::closeInputs() {
    for (unsigned slot = 0; slot < kInputSlots; ++slot) {
        if (!inputOpen_[slot]) continue;
        backend_.closeInput(slot);
        inputOpen_[slot] = false;
    }
}

void MidiPortSet::closeOutput() {
    if (!outputOpen_) return;
    backend_.closeOutput();
    outputOpen_ = false;
}

int MidiPortSet::sendLong(std::span<const std::uint8_t> bytes) {
    if (!outputOpen_) {
        lastError_ = "no MIDI output is open";
        return -1;
    }
    if (backend_.send(bytes)) return 0;
    lastError_ = backend_.lastError();
    return -1;
}

Clock::Duration MidiPortSet::roundTripLatency() const {
    return std::chrono::duration_cast<Clock::Duration>(backend_.roundTripLatency());
}

void MidiPortSet::onInputEvent(unsigned slot, std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || slot >= kInputSlots) return;

    if (bytes.front() == kSysExStart) {
        const auto reply = matchProbeReply(bytes, state_.modelId);
        if (!reply) return;
        if (auto text = deviceVersionText(reply->version)) status_.showDeviceVersion(*text);
        const std::uint32_t window = state_.probeWindow.load();
        if (reply->mode == kModeUpdate) {
            state_.updateInPort.store(slot + 1);
            state_.updateReplyWindow.store(window);
        } else if (reply->mode == kModeNormal) {
            state_.normalInPort.store(slot + 1);
            state_.normalReplyWindow.store(window);
        } else {
            return;
        }
        // The worker closes the window before it looks at the ports; a reply
        // stored after that look would otherwise go unseen, neither taken nor
        // counted late.
        if (window == 0 || state_.probeWindow.load() != window) state_.lateReplies.fetch_add(1);
        return;
    }

    if (bytes.size() > kMaxShortMessage) return;
    if (loadWriteState(state_) != WriteState::Writing) return;
    const std::uint32_t word = shortMessageWord(bytes);
    if (word == kResendNoteWord) {
        storeSignal(state_, DeviceSignal::Resend);
    } else if (word == kNextNoteWord) {
        storeSignal(state_, DeviceSignal::Next);
    } else {
        return;
    }
    clock_.wake();
}

}  // namespace vantrel
