#include "midi/jack/jack_virtual_device.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "midi/jack/call_gate.h"
#include "midi/jack/jack_client.h"
#include "midi/jack/midi_inlet.h"
#include "midi/jack/midi_outlet.h"

namespace vantrel {

namespace {

constexpr const char* kInputPort = "in";
constexpr const char* kOutputPort = "out";
// Appended to the device's name for its output's own client (ownOutputClient).
constexpr const char* kOutputClientSuffix = "-out";
// Devices one client holds at most (the first and its siblings).
constexpr unsigned kMaxDevices = 64;

// One device's ports on the shared client, kept as long as the client.
struct DeviceSlot {
    jack_port_t* inPort = nullptr;
    jack_port_t* outPort = nullptr;
    MidiOutlet outlet;
    // The receiver is called under `mutex` and only while not `closed`.
    std::mutex mutex;
    bool closed = false;
    MidiVirtualDevice::Receiver receiver;
    NotifierSlot stopNotifier;
    // Set once (answerInCycle); the process thread calls it through the
    // gate, which the device closes before it goes.
    MidiVirtualDevice::CycleAnswer answer;
    std::atomic<bool> answering{false};
    CallGate answerGate;
};

// Process thread: what arrived on the slot's input goes to its answer, and
// the answers go out in this cycle's buffer, after what the outlet wrote.
void answerCycle(DeviceSlot& slot, void* inBuffer, void* outBuffer) noexcept {
    const jack_nframes_t count = jack_midi_get_event_count(inBuffer);
    for (jack_nframes_t k = 0; k < count; ++k) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, inBuffer, k) != 0 || event.size == 0) continue;
        slot.answerGate.pass([&] {
            try {
                for (const auto& reply : slot.answer({event.buffer, event.size})) {
                    jack_midi_data_t* out = jack_midi_event_reserve(outBuffer, 0, reply.size());
                    if (out) std::copy(reply.begin(), reply.end(), out);
                }
            } catch (...) {
                // Out of memory: the device says nothing to this message.
            }
        });
    }
}

}  // namespace

// The client a device and its siblings share, and the one their outputs
// share when they have one of their own.
struct JackVirtualDevice::Host {
    Host(const std::string& name, bool ownOutputClient)
        : inlet([this](std::uint32_t tag, std::span<const std::uint8_t> bytes) {
              deliver(tag, bytes);
          }),
          client(name) {
        if (ownOutputClient) outClient = std::make_unique<JackClient>(name + kOutputClientSuffix);
    }

    JackClient& outputClient() { return outClient ? *outClient : client; }

    // On JACK's process thread; allocates nothing and takes no lock, but
    // for the answers of a device that answers in the cycle.
    void onCycle(jack_nframes_t frames) noexcept {
        const unsigned count = slotCount.load(std::memory_order_acquire);
        for (unsigned k = 0; k < count; ++k) {
            DeviceSlot& slot = *slots[k];
            void* in = jack_port_get_buffer(slot.inPort, frames);
            if (outClient) {
                inlet.collect(in, k);
                continue;
            }
            void* out = jack_port_get_buffer(slot.outPort, frames);
            slot.outlet.writeCycle(out);
            if (slot.answering.load(std::memory_order_acquire))
                answerCycle(slot, in, out);
            else
                inlet.collect(in, k);
        }
        inlet.publish();
    }

    // The output client's process thread, likewise.
    void onOutputCycle(jack_nframes_t frames) noexcept {
        const unsigned count = slotCount.load(std::memory_order_acquire);
        for (unsigned k = 0; k < count; ++k)
            slots[k]->outlet.writeCycle(jack_port_get_buffer(slots[k]->outPort, frames));
    }

    // On the delivery thread.
    void deliver(std::uint32_t tag, std::span<const std::uint8_t> bytes) {
        if (tag >= slotCount.load(std::memory_order_acquire)) return;
        DeviceSlot& slot = *slots[tag];
        std::lock_guard lock(slot.mutex);
        if (!slot.closed && slot.receiver) slot.receiver(bytes);
    }

    // A new device's ports, "<prefix>in" and "<prefix>out"; throws saying
    // why when they cannot be made.
    DeviceSlot& addSlot(const std::string& prefix, Receiver receiver) {
        std::lock_guard lock(mutex);
        const unsigned count = slotCount.load(std::memory_order_relaxed);
        if (count == kMaxDevices)
            throw std::runtime_error("a JACK client holds at most " + std::to_string(kMaxDevices) +
                                     " simulated devices");
        auto slot = std::make_unique<DeviceSlot>();
        slot->receiver = std::move(receiver);
        std::string why;
        slot->inPort = client.registerMidiPort(prefix + kInputPort, JackPortIsInput, why);
        if (slot->inPort)
            slot->outPort =
                outputClient().registerMidiPort(prefix + kOutputPort, JackPortIsOutput, why);
        if (!slot->outPort) throw std::runtime_error(why);
        slots[count] = std::move(slot);
        slotCount.store(count + 1, std::memory_order_release);
        return *slots[count];
    }

    void activate() {
        auto notify = [this] {
            const unsigned count = slotCount.load(std::memory_order_acquire);
            for (unsigned k = 0; k < count; ++k) slots[k]->stopNotifier.call();
        };
        client.setNotifier(notify);
        if (outClient) outClient->setNotifier(notify);
        client.activate(
            [](void* host, jack_nframes_t frames) noexcept {
                static_cast<Host*>(host)->onCycle(frames);
            },
            nullptr, this);
        if (outClient)
            outClient->activate(
                [](void* host, jack_nframes_t frames) noexcept {
                    static_cast<Host*>(host)->onOutputCycle(frames);
                },
                nullptr, this);
    }

    std::string stoppedReason() const {
        std::string why = client.stoppedReason();
        if (why.empty() && outClient) why = outClient->stoppedReason();
        return why;
    }
    bool serverLost() const { return client.serverLost() || (outClient && outClient->serverLost()); }

    std::mutex mutex;  // adding slots
    std::array<std::unique_ptr<DeviceSlot>, kMaxDevices> slots;
    std::atomic<unsigned> slotCount{0};
    MidiInlet inlet;
    // Last, so they go first: no process callback runs over what they use.
    JackClient client;
    std::unique_ptr<JackClient> outClient;
};

struct JackVirtualDevice::Impl {
    std::shared_ptr<Host> host;
    DeviceSlot* slot = nullptr;
    std::mutex sendMutex;  // one producer at a time for the outlet's ring
    bool closing = false;  // under sendMutex: no more sends once set
};

JackVirtualDevice::JackVirtualDevice(const std::string& name, Receiver receiver,
                                     bool ownOutputClient)
    : impl_(std::make_unique<Impl>()) {
    try {
        impl_->host = std::make_shared<Host>(name, ownOutputClient);
        impl_->slot = &impl_->host->addSlot("", std::move(receiver));
        impl_->host->activate();
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot make the JACK ports of \"" + name + "\": " + e.what());
    }
}

JackVirtualDevice::JackVirtualDevice(std::shared_ptr<Host> host, const std::string& name,
                                     Receiver receiver)
    : impl_(std::make_unique<Impl>()) {
    try {
        impl_->host = std::move(host);
        impl_->slot = &impl_->host->addSlot(name + " ", std::move(receiver));
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot make the JACK ports of \"" + name + "\": " + e.what());
    }
}

std::unique_ptr<MidiVirtualDevice> JackVirtualDevice::openSibling(const std::string& name,
                                                                  Receiver receiver) {
    return std::unique_ptr<MidiVirtualDevice>(
        new JackVirtualDevice(impl_->host, name, std::move(receiver)));
}

JackVirtualDevice::~JackVirtualDevice() {
    DeviceSlot& slot = *impl_->slot;
    slot.stopNotifier.set({});
    slot.answerGate.close();
    {
        std::lock_guard lock(impl_->sendMutex);
        // Lets what was sent leave before the ports go; a receiver still
        // answering from here on is refused rather than left waiting.
        slot.outlet.drain(impl_->host->outputClient());
        impl_->closing = true;
    }
    // Siblings may keep the client: this device hears nothing more.
    std::lock_guard lock(slot.mutex);
    slot.closed = true;
}

std::string JackVirtualDevice::apiName() const {
    return "jack";
}

std::string JackVirtualDevice::inputPortName() const {
    return jack_port_name(impl_->slot->inPort);
}

std::string JackVirtualDevice::outputPortName() const {
    return jack_port_name(impl_->slot->outPort);
}

std::string JackVirtualDevice::stoppedReason() const {
    return impl_->host->stoppedReason();
}

void JackVirtualDevice::setStopNotifier(std::function<void()> notify) {
    impl_->slot->stopNotifier.set(std::move(notify));
}

bool JackVirtualDevice::answerInCycle(CycleAnswer answer) {
    DeviceSlot& slot = *impl_->slot;
    std::lock_guard lock(impl_->sendMutex);
    // With an output client of its own the device cannot answer in the
    // input's cycle.
    if (!answer || impl_->closing || impl_->host->outClient ||
        slot.answering.load(std::memory_order_acquire))
        return false;
    slot.answer = std::move(answer);
    slot.answering.store(true, std::memory_order_release);
    return true;
}

bool JackVirtualDevice::send(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(impl_->sendMutex);
    if (impl_->closing || impl_->host->serverLost()) return false;
    std::string why;
    return impl_->slot->outlet.send(bytes, impl_->host->outputClient(), why);
}

}  // namespace vantrel
