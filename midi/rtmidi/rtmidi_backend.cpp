/*
 * Implements MidiBackend over RtMidi. Two listing objects that never open a port feed the name
 * snapshots refresh() keeps, with this process's own ports removed. Each opened input gets a Slot
 * with its own RtMidiIn and ErrorTrap, and the one output gets a fresh RtMidiOut per open. An open
 * finds its snapshot entry again in a new listing by name and occurrence, and every RtMidi call
 * runs through failureOf, so a thrown error and a reported one both end up in lastError.
 */
#include "midi/rtmidi/rtmidi_backend.h"

#include <RtMidi.h>

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "midi/rtmidi/rtmidi_api.h"
#include "midi/rtmidi/rtmidi_host.h"
#include "midi/rtmidi/rtmidi_port_names.h"

namespace vantrel {

using rtmidi::ErrorTrap;
using rtmidi::failureOf;
using rtmidi::makeRtMidi;

namespace {

// Our own ports' names, as others see them after our client name.
constexpr const char* kInputPortPrefix = "in ";
// Only one output is open at a time, so its port name carries no number.
constexpr const char* kOutputPort = "out";

// Where the port of `number` in `snapshot` is now: the same name, and as many
// ports of that name before it.
template <class T>
std::optional<unsigned> portIndex(T& midi, const std::vector<std::string>& snapshot,
                                  unsigned number) {
    // Runs inside failureOf in both callers, so a throw from getPortCount or getPortName becomes
    // that open's failure.
    std::vector<std::string> listed;
    const unsigned count = midi.getPortCount();
    for (unsigned k = 0; k < count; ++k) listed.push_back(midi.getPortName(k));
    // Example: snapshot {"A","B","A"} and number 2 give occurrence 1; a fresh listing
    // {"B","A","C","A"} then yields position 3. `number` must be below snapshot.size(), which both
    // callers check first.
    const int at =
        rtmidi::positionOf(listed, snapshot[number], rtmidi::occurrenceOf(snapshot, number));
    if (at < 0) return std::nullopt;
    return static_cast<unsigned>(at);
}

std::string goneReason(const std::string& port) {
    return "port '" + port + "' has gone";
}

// RtMidi is handed the Slot's address as user data, so the Slot sits on the heap behind a
// unique_ptr and must not move while its port is open.
struct Slot {
    unsigned number = 0;
    MidiBackend::InputHandler handler;
    // Held for the whole of each delivery and by shut(), so once shut() has set `closed`, no
    // handler call is running or can begin.
    std::mutex mutex;
    bool closed = false;
    ErrorTrap trap;
    // Last, so it is destroyed first: RtMidi's thread may still look at the
    // members above until the RtMidiIn is gone.
    std::unique_ptr<RtMidiIn> in;

    static void onMessage(double, std::vector<unsigned char>* message, void* user) {
        auto* slot = static_cast<Slot*>(user);
        // Null or empty messages are dropped before the lock, so the handler never gets an empty
        // span.
        if (!message || message->empty()) return;
        std::lock_guard lock(slot->mutex);
        // A message RtMidi still delivers after shut() set the flag, before its thread stops, ends
        // here.
        if (slot->closed) return;
        slot->handler(slot->number, {message->data(), message->size()});
    }

    // Ends deliveries for good, then takes the port down. Waits for a
    // delivery under way.
    void shut() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        // When makeRtMidi threw during openInput there is no RtMidiIn to close.
        if (!in) return;
        rtmidi::closePortQuietly(*in);
        in.reset();
    }
};

}  // namespace

struct RtMidiBackend::Impl {
    RtMidi::Api api = RtMidi::UNSPECIFIED;
    std::string client = rtmidi::hostClientName();

    // Guards the snapshots, the slot map, the output and lastError. It is released before a Slot
    // is shut, because shut() may wait for a running handler that could itself call back into this
    // backend.
    mutable std::mutex mutex;
    // Each trap before the objects that report to it, so that it outlives them.
    ErrorTrap listTrap;
    std::unique_ptr<RtMidiIn> listIn;
    std::unique_ptr<RtMidiOut> listOut;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    // Keyed by device number, with at most one entry per number: openInput refuses a number
    // already present.
    std::map<unsigned, std::unique_ptr<Slot>> slots;
    ErrorTrap outTrap;
    // Null while no output is open.
    std::unique_ptr<RtMidiOut> out;
    // Set only by fail() and never cleared by a success, so it holds the most recent failure.
    std::string lastError;

    // Returns false so that callers can write `return d.fail(...)`.
    bool fail(std::string reason) {
        lastError = std::move(reason);
        return false;
    }

    // Example: with client "vantrel-42", a listed "vantrel-42:out 129:0" is removed.
    std::vector<std::string> withoutOwn(std::vector<std::string> names) const {
        std::erase_if(names,
                      [this](const std::string& n) { return rtmidi::isClientPort(n, client); });
        return names;
    }

    // An RtMidiOut that had a port is never opened again: each open makes a
    // fresh one.
    void dropOutput() {
        if (!out) return;
        rtmidi::closePortQuietly(*out);
        out.reset();
    }
};

RtMidiBackend::RtMidiBackend(const std::string& api) : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.api = rtmidi::resolveApi(api);
    // Checked before any RtMidi object exists, since RtMidi prints to the console when an API
    // fails to start. An invalid_argument from resolveApi passes through unchanged.
    if (auto why = rtmidi::whyNotStartable(d.api)) throw std::runtime_error(*why);
    try {
        d.listIn = makeRtMidi<RtMidiIn>(d.api, d.client, d.listTrap);
        d.listOut = makeRtMidi<RtMidiOut>(d.api, d.client, d.listTrap);
    } catch (const std::exception& e) {
        // RtMidi's own exception becomes runtime_error with the same text, as the header promises.
        throw std::runtime_error(e.what());
    }
    // Fills the snapshots so that device numbers mean something right after construction.
    refresh();
}

RtMidiBackend::~RtMidiBackend() {
    // Inputs first: their handlers belong to callers that may be going too.
    std::map<unsigned, std::unique_ptr<Slot>> slots;
    {
        std::lock_guard lock(impl_->mutex);
        // The slots are taken out under the mutex and shut with it released, as in closeInput.
        slots.swap(impl_->slots);
    }
    for (auto& [number, slot] : slots) slot->shut();
    // The listing objects never open a port, so nothing of theirs is at risk.
    std::lock_guard lock(impl_->mutex);
    impl_->dropOutput();
}

std::vector<std::string> RtMidiBackend::compiledApis() {
    return rtmidi::offeredApiNames();
}

const std::string& RtMidiBackend::clientName() const {
    return impl_->client;
}

std::string RtMidiBackend::name() const {
    return rtmidi::apiName(impl_->api);
}

void RtMidiBackend::refresh() {
    std::lock_guard lock(impl_->mutex);
    // listPorts returns an empty list when listing fails, which empties the snapshot so that every
    // later open fails as out of range.
    impl_->inputs = impl_->withoutOwn(rtmidi::listPorts(*impl_->listIn));
    impl_->outputs = impl_->withoutOwn(rtmidi::listPorts(*impl_->listOut));
}

std::vector<std::string> RtMidiBackend::inputNames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->inputs;
}

std::vector<std::string> RtMidiBackend::outputNames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->outputs;
}

std::string RtMidiBackend::outputIdentity(unsigned number) const {
    if (impl_->api == RtMidi::LINUX_ALSA) {
        std::lock_guard lock(impl_->mutex);
        // Example: a listed "USB MIDI:USB MIDI MIDI 1 20:0" gives "alsa:20:0". An out-of-range
        // number, or a name without an address, falls through to the default.
        if (number < impl_->outputs.size())
            if (const auto address = rtmidi::sequencerAddress(impl_->outputs[number]))
                return name() + ":" + *address;
    }
    return MidiBackend::outputIdentity(number);
}

bool RtMidiBackend::openInput(unsigned number, InputHandler handler) {
    std::lock_guard lock(impl_->mutex);
    Impl& d = *impl_;
    if (number >= d.inputs.size()) return d.fail("no input #" + std::to_string(number));
    const std::string port = d.inputs[number];
    if (d.slots.contains(number)) return d.fail("input '" + port + "' is already open");

    auto slot = std::make_unique<Slot>();
    slot->number = number;
    slot->handler = std::move(handler);
    std::optional<unsigned> index;
    auto failure = failureOf(slot->trap, [&] {
        slot->in = makeRtMidi<RtMidiIn>(d.api, d.client, slot->trap);
        rtmidi::passSysEx(*slot->in);
        // Any throw or trapped report in these three steps becomes `failure`.
        index = portIndex(*slot->in, d.inputs, number);
    });
    // The port seen at refresh is no longer listed.
    if (!failure && !index) failure = goneReason(port);
    if (!failure)
        failure = failureOf(slot->trap, [&] {
            // Before the port opens, so that no message waits in RtMidi's queue.
            slot->in->setCallback(&Slot::onMessage, slot.get());
            slot->in->openPort(*index, kInputPortPrefix + std::to_string(number));
        });
    if (failure) {
        // The slot is then destroyed on return, and its RtMidiIn goes first because it is the last
        // member.
        slot->shut();
        return d.fail(*failure);
    }
    // Only a slot whose port opened enters the map.
    d.slots.emplace(number, std::move(slot));
    return true;
}

void RtMidiBackend::closeInput(unsigned number) {
    std::unique_ptr<Slot> slot;
    {
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->slots.find(number);
        // An unknown or already closed number is a no-op.
        if (it == impl_->slots.end()) return;
        slot = std::move(it->second);
        impl_->slots.erase(it);
    }
    slot->shut();
}

bool RtMidiBackend::openOutput(unsigned number) {
    std::lock_guard lock(impl_->mutex);
    Impl& d = *impl_;
    // The previous output is dropped before anything is checked, so even a bad number leaves no
    // output open.
    d.dropOutput();
    if (number >= d.outputs.size()) return d.fail("no output #" + std::to_string(number));
    const std::string port = d.outputs[number];

    std::optional<unsigned> index;
    auto failure = failureOf(d.outTrap, [&] {
        d.out = makeRtMidi<RtMidiOut>(d.api, d.client, d.outTrap);
        index = portIndex(*d.out, d.outputs, number);
    });
    if (!failure && !index) failure = goneReason(port);
    if (!failure) failure = failureOf(d.outTrap, [&] { d.out->openPort(*index, kOutputPort); });
    if (failure) {
        d.dropOutput();
        return d.fail(*failure);
    }
    return true;
}

void RtMidiBackend::closeOutput() {
    std::lock_guard lock(impl_->mutex);
    impl_->dropOutput();
}

bool RtMidiBackend::send(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(impl_->mutex);
    Impl& d = *impl_;
    if (!d.out) return d.fail("no output open");
    // Rejected here, before RtMidi is called.
    if (bytes.empty()) return d.fail("an empty message");
    // A message RtMidi fails to send comes back as a warning, which the trap keeps (see
    // ErrorTrap::callback).
    auto failure = failureOf(d.outTrap, [&] { d.out->sendMessage(bytes.data(), bytes.size()); });
    if (failure) return d.fail(*failure);
    return true;
}

std::string RtMidiBackend::lastError() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lastError;
}

}  // namespace vantrel
