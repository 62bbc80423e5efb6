#include "midi/jack/jack_virtual_device.h"

#include <jack/jack.h>

#include <mutex>
#include <stdexcept>
#include <utility>

#include "midi/jack/jack_client.h"
#include "midi/jack/midi_inlet.h"
#include "midi/jack/midi_outlet.h"

namespace vantrel {

namespace {

constexpr const char* kInputPort = "in";
constexpr const char* kOutputPort = "out";
// The one tag of the device's arrivals: it has a single input.
constexpr std::uint32_t kInputTag = 1;

}  // namespace

struct JackVirtualDevice::Impl {
    Impl(const std::string& name, Receiver r)
        : receiver(std::move(r)),
          inlet([this](std::uint32_t, std::span<const std::uint8_t> bytes) {
              if (receiver) receiver(bytes);
          }),
          client(name) {}

    // On JACK's process thread.
    void onCycle(jack_nframes_t frames) noexcept {
        inlet.collect(jack_port_get_buffer(inPort, frames), kInputTag);
        inlet.publish();
        outlet.writeCycle(jack_port_get_buffer(outPort, frames));
    }

    Receiver receiver;
    std::mutex sendMutex;  // one producer at a time for the outlet's ring
    bool closing = false;  // under sendMutex: no more sends once set
    jack_port_t* inPort = nullptr;
    jack_port_t* outPort = nullptr;
    MidiOutlet outlet;
    MidiInlet inlet;
    // Last, so it goes first: no process callback runs over what it uses.
    JackClient client;
};

JackVirtualDevice::JackVirtualDevice(const std::string& name, Receiver receiver) {
    try {
        impl_ = std::make_unique<Impl>(name, std::move(receiver));
        std::string why;
        impl_->inPort = impl_->client.registerMidiPort(kInputPort, JackPortIsInput, why);
        if (impl_->inPort)
            impl_->outPort = impl_->client.registerMidiPort(kOutputPort, JackPortIsOutput, why);
        if (!impl_->outPort) throw std::runtime_error(why);
        impl_->client.activate(
            [](void* impl, jack_nframes_t frames) noexcept {
                static_cast<Impl*>(impl)->onCycle(frames);
            },
            nullptr, impl_.get());
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot make the JACK ports of \"" + name + "\": " + e.what());
    }
}

JackVirtualDevice::~JackVirtualDevice() {
    std::lock_guard lock(impl_->sendMutex);
    // Lets what was sent leave before the ports go; a receiver still
    // answering from here on is refused rather than left waiting.
    impl_->outlet.drain(impl_->client);
    impl_->closing = true;
}

std::string JackVirtualDevice::apiName() const {
    return "jack";
}

std::string JackVirtualDevice::inputPortName() const {
    return jack_port_name(impl_->inPort);
}

std::string JackVirtualDevice::outputPortName() const {
    return jack_port_name(impl_->outPort);
}

std::string JackVirtualDevice::stoppedReason() const {
    return impl_->client.stoppedReason();
}

void JackVirtualDevice::setStopNotifier(std::function<void()> notify) {
    impl_->client.setNotifier(std::move(notify));
}

bool JackVirtualDevice::send(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(impl_->sendMutex);
    if (impl_->closing || impl_->client.serverLost()) return false;
    std::string why;
    return impl_->outlet.send(bytes, impl_->client, why);
}

}  // namespace vantrel
