/*
 * Maps one named output and one named input of an inner backend onto device number 0, finding
 * their inner numbers again by name at each refresh. Opening, closing, sending and errors go
 * through to the inner backend with the number translated. lastError_ holds only this layer's own
 * refusals, which hide the inner backend's text. The numbers start empty, so nothing opens until
 * refresh has found the ports.
 */
#include "midi/pinned_backend.h"

#include <algorithm>
#include <utility>

namespace vantrel {

namespace {
// Index of the first port with exactly this name; with duplicates the first wins.
std::optional<unsigned> numberOf(const std::vector<std::string>& names, const std::string& name) {
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) return std::nullopt;
    return static_cast<unsigned>(it - names.begin());
}
}  // namespace

PinnedBackend::PinnedBackend(MidiBackend& inner, std::string output, std::string input)
    : inner_(inner), output_(std::move(output)), input_(std::move(input)) {}

PinnedBackend::~PinnedBackend() {
    closeInput(0);
    closeOutput();
}

void PinnedBackend::refresh() {
    inner_.refresh();
    outputNumber_ = numberOf(inner_.outputNames(), output_);
    inputNumber_ = numberOf(inner_.inputNames(), input_);
}

std::vector<std::string> PinnedBackend::inputNames() const {
    return inputNumber_ ? std::vector<std::string>{input_} : std::vector<std::string>{};
}

std::vector<std::string> PinnedBackend::outputNames() const {
    return outputNumber_ ? std::vector<std::string>{output_} : std::vector<std::string>{};
}

bool PinnedBackend::openInput(unsigned number, InputHandler handler) {
    lastError_.clear();
    if (number != 0 || !inputNumber_) {
        lastError_ = "input '" + input_ + "' is not there";
        return false;
    }
    // Closes any earlier input first, so a reopen never leaves the old inner input open.
    closeInput(0);
    // The device is input 0 here, whatever its number on the machine.
    if (!inner_.openInput(*inputNumber_, [handler = std::move(handler)](
                                             unsigned, std::span<const std::uint8_t> bytes) {
            handler(0, bytes);
        }))
        return false;
    // Keeps the inner number used at open time, so closing and reply arming reach the same port
    // even after a refresh has moved it.
    openInput_ = inputNumber_;
    return true;
}

void PinnedBackend::closeInput(unsigned number) {
    if (number != 0 || !openInput_) return;
    inner_.closeInput(*openInput_);
    openInput_.reset();
}

bool PinnedBackend::openOutput(unsigned number) {
    lastError_.clear();
    // Closed before the checks, so a failed open leaves no output open.
    closeOutput();
    if (number != 0 || !outputNumber_) {
        lastError_ = "output '" + output_ + "' is not there";
        return false;
    }
    outputOpen_ = inner_.openOutput(*outputNumber_);
    return outputOpen_;
}

void PinnedBackend::closeOutput() {
    if (!outputOpen_) return;
    inner_.closeOutput();
    outputOpen_ = false;
}

bool PinnedBackend::send(std::span<const std::uint8_t> bytes) {
    lastError_.clear();
    if (!outputOpen_) {
        lastError_ = "no MIDI output is open";
        return false;
    }
    return inner_.send(bytes);
}

std::string PinnedBackend::lastError() const {
    return lastError_.empty() ? inner_.lastError() : lastError_;
}

}  // namespace vantrel
