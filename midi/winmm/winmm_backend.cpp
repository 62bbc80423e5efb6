/*
 * Implements the backend on WinMM by delegating to InputPorts and OutputPort, while holding the
 * device names from the last refresh() and the text of the last failure. Each open checks the
 * number against that snapshot and against the name WinMM gives it now, so a number that shifted
 * fails with a message instead of opening a different device. Failing calls store their reason
 * through Impl::fail, which lastError() returns; successful calls leave the old text in place.
 */
#include "midi/winmm/winmm_backend.h"

#include <optional>
#include <utility>

#include "midi/winmm/winmm_inputs.h"
#include "midi/winmm/winmm_output.h"
#include "midi/winmm/winmm_text.h"

namespace vantrel {

struct WinMmBackend::Impl {
    winmm::InputPorts inputs;
    winmm::OutputPort output;
    std::vector<std::string> inputNames;
    std::vector<std::string> outputNames;
    std::string lastError;

    // Returns false, so a failing path can end with return impl_->fail(...).
    bool fail(std::string why) {
        lastError = std::move(why);
        return false;
    }
};

namespace {

// True when the last refresh() listed `number` and WinMM still gives it the same
// name: device numbers shift when a device goes.
bool stillListed(const std::vector<std::string>& snapshot, unsigned number,
                 const std::optional<std::string>& current, const char* kind, std::string& error) {
    // Covers a number past the snapshot, including any number when refresh() has not run and the
    // list is empty.
    if (number >= snapshot.size()) {
        error = std::string("there is no MIDI ") + kind + " " + std::to_string(number) + " (" +
                std::to_string(snapshot.size()) + " listed)";
        return false;
    }
    // When WinMM gives no name for the number, the optional is empty and compares unequal, so a
    // removed device fails here just like a renamed slot.
    if (current != snapshot[number]) {
        error = std::string("MIDI ") + kind + " '" + snapshot[number] + "' has gone";
        return false;
    }
    return true;
}

}  // namespace

WinMmBackend::WinMmBackend() : impl_(std::make_unique<Impl>()) {}

// Inputs first: their handlers may belong to whoever owns the output too.
WinMmBackend::~WinMmBackend() {
    impl_->inputs.closeAll();
    impl_->output.close();
}

void WinMmBackend::refresh() {
    impl_->inputNames = winmm::inputDeviceNames();
    impl_->outputNames = winmm::outputDeviceNames();
}

std::vector<std::string> WinMmBackend::inputNames() const {
    return impl_->inputNames;
}

std::vector<std::string> WinMmBackend::outputNames() const {
    return impl_->outputNames;
}

// Device numbers are WinMM's device IDs.
std::string WinMmBackend::outputIdentity(unsigned number) const {
    // A number outside the list gets an empty port part, giving "<name>:7:".
    const std::string port =
        number < impl_->outputNames.size() ? impl_->outputNames[number] : std::string();
    return name() + ":" + std::to_string(number) + ":" + port;
}

bool WinMmBackend::openInput(unsigned number, InputHandler handler) {
    std::string error;
    if (!stillListed(impl_->inputNames, number, winmm::inputDeviceName(number), "input", error))
        return impl_->fail(std::move(error));
    // Passes the snapshot's name, which stillListed has just confirmed is current.
    if (!impl_->inputs.open(number, impl_->inputNames[number], std::move(handler), error))
        return impl_->fail(std::move(error));
    return true;
}

void WinMmBackend::closeInput(unsigned number) {
    impl_->inputs.close(number);
}

bool WinMmBackend::openOutput(unsigned number) {
    // Closes any open output first, so a failed openOutput leaves no output open.
    impl_->output.close();
    std::string error;
    if (!stillListed(impl_->outputNames, number, winmm::outputDeviceName(number), "output", error))
        return impl_->fail(std::move(error));
    if (!impl_->output.open(number, impl_->outputNames[number], error))
        return impl_->fail(std::move(error));
    return true;
}

void WinMmBackend::closeOutput() {
    impl_->output.close();
}

bool WinMmBackend::send(std::span<const std::uint8_t> bytes) {
    std::string error;
    if (!impl_->output.send(bytes, error)) return impl_->fail(std::move(error));
    return true;
}

std::string WinMmBackend::lastError() const {
    return impl_->lastError;
}

// The count comes from the inputs, which hold the queue that drops short messages when it is full.
std::uint64_t WinMmBackend::droppedMessages() const {
    return impl_->inputs.dropped();
}

}  // namespace vantrel
