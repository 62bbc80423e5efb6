#include "midi/jack/jack_backend.h"

#include <jack/jack.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "midi/jack/jack_client.h"
#include "midi/jack/jack_server_identity.h"
#include "midi/jack/midi_inlet.h"
#include "midi/jack/midi_outlet.h"
#include "midi/jack/port_link.h"

namespace vantrel {

namespace {

constexpr const char* kOutputPort = "out";
constexpr const char* kInputPortPrefix = "in ";
constexpr auto kMicrosPerSecond = 1'000'000ULL;

std::string defaultClientName() {
    return "vantrel-" + std::to_string(getpid());
}

std::string gone(const std::string& port) {
    return "port '" + port + "' has gone";
}

// One open input's handler. The delivery thread calls it holding `mutex`,
// and only while it is not `closed`; closeInput() sets `closed` under the
// same lock, so once that returns the handler is neither running nor called
// again.
struct Listener {
    std::mutex mutex;
    bool closed = false;
    unsigned number = 0;
    MidiBackend::InputHandler handler;
};

// One of our input ports. `session` names the open input it serves, or is 0
// while it serves none; the process callback passes on the port's events only
// under a session, tagged with it, so a message that arrived for an input
// since closed finds no listener and is dropped, even when the port serves
// another input by the time it is delivered.
struct InputPort {
    jack_port_t* port = nullptr;
    std::atomic<std::uint32_t> session{0};
    PortLink link;
};

struct OpenInput {
    unsigned port = 0;
    std::uint32_t session = 0;
    std::shared_ptr<Listener> listener;
};

}  // namespace

struct JackBackend::Impl {
    explicit Impl(const std::string& name)
        : inlet([this](std::uint32_t session, std::span<const std::uint8_t> bytes) {
              deliver(session, bytes);
          }),
          client(name.empty() ? defaultClientName() : name) {}

    // On JACK's process thread.
    void onCycle(jack_nframes_t frames) noexcept {
        const unsigned count = portCount.load(std::memory_order_acquire);
        for (unsigned k = 0; k < count; ++k) {
            const std::uint32_t session = inputs[k].session.load(std::memory_order_acquire);
            if (session != 0) inlet.collect(jack_port_get_buffer(inputs[k].port, frames), session);
        }
        inlet.publish();
        outlet.writeCycle(jack_port_get_buffer(outPort, frames));
    }

    // On the delivery thread.
    void deliver(std::uint32_t session, std::span<const std::uint8_t> bytes) {
        std::shared_ptr<Listener> listener;
        {
            std::lock_guard lock(listenersMutex);
            const auto it = listeners.find(session);
            if (it == listeners.end()) return;
            listener = it->second;
        }
        std::lock_guard lock(listener->mutex);
        if (!listener->closed) listener->handler(listener->number, bytes);
    }

    // On libjack's notification thread, for every port that goes and every
    // connection made or broken on the server. True when an open input or
    // the output lost its peer.
    bool onGraphChange(const JackClient::GraphEvent& event) noexcept {
        bool marked = false;
        const unsigned count = portCount.load(std::memory_order_acquire);
        for (unsigned k = 0; k < count; ++k) marked |= inputs[k].link.follow(inputs[k].port, event);
        marked |= outLink.follow(outPort, event);
        if (event.kind == JackClient::GraphEvent::Kind::Connected) linksSeen.bump();
        return marked;
    }

    // Waits, bounded, until the notification thread has heard of the
    // connection for `session` made: from then on, whatever it hears of the
    // connection concerns this session. Should that news be late, the open
    // goes on, and a loss of this connection may go unseen: the run then
    // ends at its own time-outs.
    void awaitBound(const PortLink& link, std::uint32_t session) const {
        const auto deadline = JackClient::Clock::now() + JackClient::kLinkWait;
        for (;;) {
            const std::uint32_t seen = linksSeen.value();
            if (link.bound(session)) return;
            if (client.serverLost() || !linksSeen.waitChange(seen, deadline)) return;
        }
    }

    bool fail(std::string why) {
        lastError = std::move(why);
        return false;
    }

    // A port of ours serving no input, made if need be; empty, with
    // lastError set, when none can be had.
    std::optional<unsigned> freeInputPort() {
        const unsigned count = portCount.load(std::memory_order_relaxed);
        for (unsigned k = 0; k < count; ++k) {
            const bool used = std::any_of(open.begin(), open.end(), [k](const auto& entry) {
                return entry.second.port == k;
            });
            if (!used) return k;
        }
        if (count == kMaxInputs) {
            fail("all " + std::to_string(kMaxInputs) + " MIDI inputs are in use");
            return std::nullopt;
        }
        std::string why;
        jack_port_t* port =
            client.registerMidiPort(kInputPortPrefix + std::to_string(count), JackPortIsInput, why);
        if (!port) {
            fail(why);
            return std::nullopt;
        }
        inputs[count].port = port;
        portCount.store(count + 1, std::memory_order_release);
        return count;
    }

    // For inputs and the output alike.
    std::uint32_t newSession() {
        if (++lastSession == 0) ++lastSession;  // 0 means "none"
        return lastSession;
    }

    void closeOutput() {
        if (outputName.empty()) return;
        // A destination that has gone took the connection with it, and
        // nothing sent can reach it any more.
        const bool lost = outLink.lost(outputSession);
        outputSession = 0;
        // What was sent leaves first; what could not is never sent elsewhere.
        if (!lost) outlet.drain(client);
        outlet.discardQueued();
        if (!lost) client.disconnect(outPort);
        outputName.clear();
    }

    // The worker's side: everything below the process callback's and the
    // delivery thread's shares.
    mutable std::mutex mutex;
    std::vector<std::string> inputNames;
    std::vector<std::string> outputNames;
    std::map<unsigned, OpenInput> open;  // by device number
    std::uint32_t lastSession = 0;
    std::string outputName;           // where "out" is connected; empty when closed
    std::uint32_t outputSession = 0;  // 0 while closed
    std::string lastError;
    // Bumped whenever the notification thread sees a connection made.
    WakeCounter linksSeen;

    // The delivery thread's view of the open inputs, by session.
    std::mutex listenersMutex;
    std::unordered_map<std::uint32_t, std::shared_ptr<Listener>> listeners;

    // The process callback's and the notification thread's: written before
    // they can see them.
    std::array<InputPort, kMaxInputs> inputs;
    std::atomic<unsigned> portCount{0};
    jack_port_t* outPort = nullptr;
    // The output's connection.
    PortLink outLink;

    MidiOutlet outlet;
    MidiInlet inlet;
    // Last, so it goes first: no process callback runs over what it uses.
    JackClient client;
};

JackBackend::JackBackend(const std::string& clientName)
    : impl_(std::make_unique<Impl>(clientName)) {
    std::string why;
    impl_->outPort = impl_->client.registerMidiPort(kOutputPort, JackPortIsOutput, why);
    if (!impl_->outPort) throw std::runtime_error(why);
    impl_->client.activate(
        [](void* impl, jack_nframes_t frames) noexcept {
            static_cast<Impl*>(impl)->onCycle(frames);
        },
        [](void* impl, const JackClient::GraphEvent& event) noexcept {
            return static_cast<Impl*>(impl)->onGraphChange(event);
        },
        impl_.get());
}

JackBackend::~JackBackend() {
    std::lock_guard lock(impl_->mutex);
    // The handlers belong to callers that may be going too.
    for (auto& [number, input] : impl_->open) {
        std::lock_guard closing(input.listener->mutex);
        input.listener->closed = true;
    }
    impl_->closeOutput();
}

const std::string& JackBackend::clientName() const {
    return impl_->client.name();
}

std::uint64_t JackBackend::droppedMessages() const {
    return impl_->inlet.dropped() + impl_->outlet.dropped();
}

std::string JackBackend::name() const {
    return "jack";
}

void JackBackend::refresh() {
    std::lock_guard lock(impl_->mutex);
    impl_->inputNames = impl_->client.otherMidiPorts(JackPortIsOutput);
    impl_->outputNames = impl_->client.otherMidiPorts(JackPortIsInput);
}

std::vector<std::string> JackBackend::inputNames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->inputNames;
}

std::vector<std::string> JackBackend::outputNames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->outputNames;
}

std::string JackBackend::outputIdentity(unsigned number) const {
    std::lock_guard lock(impl_->mutex);
    const std::string port = number < impl_->outputNames.size() ? impl_->outputNames[number]
                                                                : "#" + std::to_string(number);
    return name() + ":" + jackServerIdentity() + ":" + port;
}

bool JackBackend::openInput(unsigned number, InputHandler handler) {
    Impl& d = *impl_;
    std::lock_guard lock(d.mutex);
    if (number >= d.inputNames.size())
        return d.fail("there is no MIDI input " + std::to_string(number));
    if (d.open.contains(number))
        return d.fail("MIDI input " + std::to_string(number) + " is already open");
    const std::string source = d.inputNames[number];
    jack_port_t* const peer = d.client.findOtherMidiPort(source, JackPortIsOutput);
    if (!peer) return d.fail(gone(source));
    const auto port = d.freeInputPort();
    if (!port) return false;
    InputPort& ours = d.inputs[*port];
    const std::uint32_t session = d.newSession();
    ours.link.expect(peer, session);
    std::string why;
    if (!d.client.connect(source, jack_port_name(ours.port), why))
        return d.fail(d.client.findOtherMidiPort(source, JackPortIsOutput) ? why : gone(source));
    // Only once the connection carries messages does the port serve the new
    // input; whatever a former source of this port still had on its way is
    // dropped until then.
    d.client.awaitLink();
    d.awaitBound(ours.link, session);
    auto listener = std::make_shared<Listener>();
    listener->number = number;
    listener->handler = std::move(handler);
    {
        std::lock_guard listening(d.listenersMutex);
        d.listeners.emplace(session, listener);
    }
    ours.session.store(session, std::memory_order_release);
    d.open.emplace(number, OpenInput{*port, session, std::move(listener)});
    return true;
}

void JackBackend::closeInput(unsigned number) {
    Impl& d = *impl_;
    std::lock_guard lock(d.mutex);
    const auto it = d.open.find(number);
    if (it == d.open.end()) return;
    const OpenInput& input = it->second;
    InputPort& ours = d.inputs[input.port];
    ours.session.store(0, std::memory_order_release);
    // A source that has gone took the connection with it.
    if (!ours.link.lost(input.session)) d.client.disconnect(ours.port);
    {
        std::lock_guard listening(d.listenersMutex);
        d.listeners.erase(input.session);
    }
    {
        // Waits for a delivery under way to this input.
        std::lock_guard closing(input.listener->mutex);
        input.listener->closed = true;
    }
    d.open.erase(it);
}

bool JackBackend::openOutput(unsigned number) {
    Impl& d = *impl_;
    std::lock_guard lock(d.mutex);
    d.closeOutput();
    if (number >= d.outputNames.size())
        return d.fail("there is no MIDI output " + std::to_string(number));
    const std::string destination = d.outputNames[number];
    jack_port_t* const peer = d.client.findOtherMidiPort(destination, JackPortIsInput);
    if (!peer) return d.fail(gone(destination));
    const std::uint32_t session = d.newSession();
    d.outLink.expect(peer, session);
    std::string why;
    if (!d.client.connect(jack_port_name(d.outPort), destination, why))
        return d.fail(d.client.findOtherMidiPort(destination, JackPortIsInput) ? why
                                                                               : gone(destination));
    d.client.awaitLink();
    d.awaitBound(d.outLink, session);
    d.outputName = destination;
    d.outputSession = session;
    return true;
}

void JackBackend::closeOutput() {
    std::lock_guard lock(impl_->mutex);
    impl_->closeOutput();
}

bool JackBackend::send(std::span<const std::uint8_t> bytes) {
    Impl& d = *impl_;
    std::lock_guard lock(d.mutex);
    if (d.outputName.empty()) return d.fail("no MIDI output is open");
    if (d.client.serverLost()) return d.fail(d.client.stoppedReason());
    // The connection goes with the port at the other end.
    if (jack_port_connected(d.outPort) == 0) return d.fail(gone(d.outputName));
    std::string why;
    if (!d.outlet.send(bytes, d.client, why)) return d.fail(why);
    return true;
}

std::string JackBackend::lastError() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lastError;
}

bool JackBackend::inputGone(unsigned number) const {
    const Impl& d = *impl_;
    std::lock_guard lock(d.mutex);
    const auto it = d.open.find(number);
    return it != d.open.end() && d.inputs[it->second.port].link.lost(it->second.session);
}

bool JackBackend::outputGone() const {
    const Impl& d = *impl_;
    std::lock_guard lock(d.mutex);
    return d.outputSession != 0 && d.outLink.lost(d.outputSession);
}

std::string JackBackend::stoppedReason() const {
    return impl_->client.stoppedReason();
}

void JackBackend::setLossNotifier(std::function<void()> notify) {
    impl_->client.setNotifier(std::move(notify));
}

std::chrono::microseconds JackBackend::roundTripLatency() const {
    const std::uint64_t rate = impl_->client.sampleRate();
    if (rate == 0) return {};
    const std::uint64_t frames = impl_->client.bufferFrames();
    return std::chrono::microseconds(kRoundTripPeriods * frames * kMicrosPerSecond / rate);
}

}  // namespace vantrel
