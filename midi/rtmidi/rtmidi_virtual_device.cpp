#include "midi/rtmidi/rtmidi_virtual_device.h"

#include <RtMidi.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "midi/rtmidi/rtmidi_api.h"
#include "midi/rtmidi/rtmidi_port_names.h"

namespace vantrel {

using rtmidi::ErrorTrap;
using rtmidi::failureOf;
using rtmidi::makeRtMidi;

namespace {

constexpr const char* kInputSuffix = "-in";
constexpr const char* kOutputSuffix = "-out";
constexpr const char* kAlsaInputPort = "in";
constexpr const char* kAlsaOutputPort = "out";
constexpr const char* kAlsaClientSeparator = ":";

// How one side of the device is made and how others see it.
struct Side {
    std::string client;
    std::string port;
    // The name others list it under, but for a sequencer address after it.
    std::string listedStem;
};

Side sideFor(RtMidi::Api api, const std::string& device, const char* suffix, const char* alsaPort) {
    const std::string client = device + suffix;
    if (api == RtMidi::LINUX_ALSA)
        return {client, alsaPort, client + kAlsaClientSeparator + alsaPort};
    // CoreMIDI lists a virtual port by its own name, without the client's.
    return {client, client, client};
}

}  // namespace

struct RtMidiVirtualDevice::Impl {
    RtMidi::Api api = RtMidi::UNSPECIFIED;
    Receiver receiver;
    std::string inputName;
    std::string outputName;
    ErrorTrap inTrap;
    ErrorTrap outTrap;
    std::mutex sendMutex;
    std::unique_ptr<RtMidiOut> out;
    // Last, so RtMidi's input thread has stopped before the receiver goes.
    std::unique_ptr<RtMidiIn> in;

    static void onMessage(double, std::vector<unsigned char>* message, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (message && !message->empty() && self->receiver)
            self->receiver({message->data(), message->size()});
    }

    // Empty when both ports are made, else why not.
    std::optional<std::string> open(const Side& inSide, const Side& outSide) {
        try {
            auto newOut = makeRtMidi<RtMidiOut>(api, outSide.client, outTrap);
            auto newIn = makeRtMidi<RtMidiIn>(api, inSide.client, inTrap);
            rtmidi::passSysEx(*newIn);
            if (auto failure = failureOf(outTrap, [&] { newOut->openVirtualPort(outSide.port); }))
                return failure;
            // Listed through the input's object before its port starts RtMidi's
            // input thread, which then has that object to itself.
            outputName = rtmidi::listedNameOf(rtmidi::listPorts(*newIn), outSide.listedStem);
            newIn->setCallback(&Impl::onMessage, this);
            if (auto failure = failureOf(inTrap, [&] { newIn->openVirtualPort(inSide.port); }))
                return failure;
            inputName = rtmidi::listedNameOf(rtmidi::listPorts(*newOut), inSide.listedStem);
            out = std::move(newOut);
            in = std::move(newIn);
            return std::nullopt;
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    }
};

RtMidiVirtualDevice::RtMidiVirtualDevice(const std::string& api, const std::string& name,
                                         Receiver receiver)
    : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.api = rtmidi::resolveApi(api);
    d.receiver = std::move(receiver);
    if (d.api == RtMidi::WINDOWS_MM) throw std::runtime_error("WinMM has no virtual ports");
    if (auto why = rtmidi::whyNotStartable(d.api)) throw std::runtime_error(*why);
    if (auto failure = d.open(sideFor(d.api, name, kInputSuffix, kAlsaInputPort),
                              sideFor(d.api, name, kOutputSuffix, kAlsaOutputPort)))
        throw std::runtime_error(*failure);
}

RtMidiVirtualDevice::~RtMidiVirtualDevice() {
    impl_->in.reset();
    std::lock_guard lock(impl_->sendMutex);
    rtmidi::closePortQuietly(*impl_->out);
    impl_->out.reset();
}

std::string RtMidiVirtualDevice::apiName() const {
    return rtmidi::apiName(impl_->api);
}

std::string RtMidiVirtualDevice::inputPortName() const {
    return impl_->inputName;
}

std::string RtMidiVirtualDevice::outputPortName() const {
    return impl_->outputName;
}

bool RtMidiVirtualDevice::send(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return false;
    std::lock_guard lock(impl_->sendMutex);
    return !failureOf(impl_->outTrap, [&] { impl_->out->sendMessage(bytes.data(), bytes.size()); });
}

}  // namespace vantrel
