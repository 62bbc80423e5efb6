#include "midi/port_set.h"

#include <algorithm>
#include <chrono>

#include "midi/output_lock.h"

namespace vantrel {

MidiPortSet::MidiPortSet(MidiBackend& backend, unsigned inputSlots)
    : backend_(backend), inputSlots_(std::min(inputSlots, kMaxInputSlots)) {
    // A port that goes away wakes whoever waits, so that the run ends at once.
    backend_.setLossNotifier([this] {
        std::lock_guard lock(lossMutex_);
        if (PortReceiver* receiver = receiver_.load()) receiver->onLost();
    });
}

void MidiPortSet::setReceiver(PortReceiver* receiver) {
    std::lock_guard lock(lossMutex_);
    receiver_.store(receiver);
}

// The handlers point at this object: every input must be closed before it goes.
MidiPortSet::~MidiPortSet() {
    closeInputs();
    closeOutput();
    backend_.setLossNotifier({});
}

bool MidiPortSet::inputGone(unsigned number) const {
    return number < inputSlots_ && inputOpen_[number] && backend_.inputGone(number);
}

bool MidiPortSet::outputGone() const {
    return outputOpen_ && backend_.outputGone();
}

PortLayer::Counts MidiPortSet::countDevices() {
    backend_.refresh();
    return {static_cast<unsigned>(backend_.inputNames().size()),
            static_cast<unsigned>(backend_.outputNames().size())};
}

bool MidiPortSet::openInput(unsigned number) {
    if (number >= inputSlots_) {
        lastError_ = "input " + std::to_string(number) + " is beyond the " +
                     std::to_string(inputSlots_) + " inputs listened to";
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
            if (bytes.empty()) return;
            if (PortReceiver* receiver = receiver_.load()) receiver->onInput(number, bytes);
        });
    inputOpen_[number] = opened;
    if (!opened) lastError_ = backend_.lastError();
    return opened;
}

bool MidiPortSet::openOutput(unsigned number) {
    // The backend drops the previous output in any case, so a failed open
    // leaves none, and no claim on it either.
    releaseOutput();
    outputOpen_ = backend_.openOutput(number);
    outputNumber_ = number;
    if (!outputOpen_) lastError_ = backend_.lastError();
    return outputOpen_;
}

void MidiPortSet::closeInputs() {
    for (unsigned slot = 0; slot < inputSlots_; ++slot) {
        if (!inputOpen_[slot]) continue;
        backend_.closeInput(slot);
        inputOpen_[slot] = false;
    }
}

void MidiPortSet::closeOutput() {
    releaseOutput();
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

bool MidiPortSet::armReply(unsigned input, std::span<const ArmedCase> cases) {
    if (!outputOpen_ || input >= inputSlots_ || !inputOpen_[input] || cases.size() > kMaxArmedCases)
        return false;
    std::array<MidiBackend::ArmedCase, kMaxArmedCases> down{};
    for (std::size_t k = 0; k < cases.size(); ++k) down[k] = {cases[k].trigger, cases[k].reply};
    // Slots are the backend's input numbers (see openInput).
    return backend_.armReply(input, {down.data(), cases.size()},
                             [this, input](std::size_t which, std::span<const std::uint8_t>) {
                                 if (PortReceiver* receiver = receiver_.load())
                                     receiver->onReplySent(input, which);
                             });
}

namespace {
std::string nameAt(const std::vector<std::string>& names, unsigned number) {
    return number < names.size() ? names[number] : "#" + std::to_string(number);
}
}  // namespace

std::string MidiPortSet::inputName(unsigned number) const {
    return nameAt(backend_.inputNames(), number);
}

std::string MidiPortSet::outputName(unsigned number) const {
    return nameAt(backend_.outputNames(), number);
}

bool MidiPortSet::claimOutput(std::string& why, std::vector<std::string>& notes) {
    if (!outputOpen_) {
        why = "no MIDI output is open";
        return false;
    }
    if (outputLock_ == nullptr) return true;
    // Keyed by the device, as every program on the machine names it; the
    // texts name the port as the user sees it.
    const OutputLock::Claim claim =
        outputLock_->acquire(backend_.outputIdentity(outputNumber_), outputName(outputNumber_));
    switch (claim.kind) {
        case OutputLock::Claim::Kind::Taken:
            return true;
        case OutputLock::Claim::Kind::Unlocked:
            if (!claim.text.empty()) notes.push_back(claim.text);
            return true;
        case OutputLock::Claim::Kind::Busy:
            break;
    }
    if (!claim.advice.empty()) notes.push_back(claim.advice);
    why = claim.text;
    return false;
}

void MidiPortSet::releaseOutput() {
    if (outputLock_ != nullptr) outputLock_->release();
}

Clock::Duration MidiPortSet::roundTripLatency() const {
    return std::chrono::duration_cast<Clock::Duration>(backend_.roundTripLatency());
}

}  // namespace vantrel
