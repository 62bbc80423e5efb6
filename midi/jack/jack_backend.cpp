#include "midi/jack/jack_backend.h"

#include <jack/jack.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "midi/jack/armed_reply.h"
#include "midi/jack/call_gate.h"
#include "midi/jack/jack_client.h"
#include "midi/jack/jack_server_identity.h"
#include "midi/jack/midi_inlet.h"
#include "midi/jack/midi_outlet.h"
#include "midi/jack/port_link.h"

namespace vantrel {

namespace {

// Set (to anything) in the environment, armed replies are refused and every
// reply leaves from the caller's thread, as without them: for comparing the
// two in benchmarks.
constexpr const char* kNoArmingVariable = "VANTREL_JACK_NO_ARMED_REPLY";

constexpr const char* kOutputPort = "out";
constexpr const char* kInputPortPrefix = "in ";
constexpr auto kMicrosPerSecond = 1'000'000ULL;
// The inlet's messages are tagged with their input's session; with this bit
// too, the message is the report of an armed reply sent for that input.
// Sessions never use it.
constexpr std::uint32_t kReplySentTag = 1u << 31;

std::string defaultClientName() {
    return "vantrel-" + std::to_string(getpid());
}

std::string gone(const std::string& port) {
    return "port '" + port + "' has gone";
}

// "out" for the first output, "out 2", "out 3", ... for the siblings'.
std::string outputPortName(unsigned slot) {
    return slot == 0 ? kOutputPort : std::string(kOutputPort) + " " + std::to_string(slot + 1);
}

// One open input's handler. The delivery thread calls it holding `mutex`,
// and only while it is not `closed`; closeInput() sets `closed` under the
// same lock, so once that returns the handler is neither running nor called
// again. `replySent` is set under the same lock.
struct Listener {
    std::mutex mutex;
    bool closed = false;
    unsigned number = 0;
    MidiBackend::InputHandler handler;
    MidiBackend::ReplySent replySent;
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

// One of our output ports and what leaves through it. Made when a backend
// first needs it and kept, like its port, as long as the client; one
// backend at a time holds it.
struct OutputSlot {
    jack_port_t* port = nullptr;
    PortLink link;
    MidiOutlet outlet;
    ArmedReply armed;
    NotifierSlot lossNotifier;
    void* cycleBuffer = nullptr;  // the process thread's: this cycle's port buffer
    bool taken = false;           // under Host::mutex
};

}  // namespace

// The client a backend and its siblings share, with everything the process
// callback, the delivery thread and the notification thread use.
struct JackBackend::Host {
    explicit Host(const std::string& name)
        : armingOff(std::getenv(kNoArmingVariable) != nullptr),
          inlet([this](std::uint32_t tag, std::span<const std::uint8_t> bytes) {
              deliver(tag, bytes);
          }),
          client(name.empty() ? defaultClientName() : name) {}

    void activate() {
        client.setNotifier([this] {
            const unsigned count = outputCount.load(std::memory_order_acquire);
            for (unsigned k = 0; k < count; ++k) outputs[k]->lossNotifier.call();
        });
        client.activate(
            [](void* host, jack_nframes_t frames) noexcept {
                static_cast<Host*>(host)->onCycle(frames);
            },
            [](void* host, const JackClient::GraphEvent& event) noexcept {
                return static_cast<Host*>(host)->onGraphChange(event);
            },
            this);
    }

    // On JACK's process thread. Allocates nothing, takes no lock and never
    // waits: the outputs' and the inlet's rings and the armed replies are
    // fixed buffers made beforehand, their hand-offs atomic (see
    // MidiRing, ArmedReply), and every libjack call here is one the JACK
    // API allows in a process callback.
    void onCycle(jack_nframes_t frames) noexcept {
        const unsigned outs = outputCount.load(std::memory_order_acquire);
        // What was queued first: an armed reply goes out after it.
        for (unsigned o = 0; o < outs; ++o) {
            OutputSlot& out = *outputs[o];
            out.cycleBuffer = jack_port_get_buffer(out.port, frames);
            out.outlet.writeCycle(out.cycleBuffer);
        }
        const unsigned count = portCount.load(std::memory_order_acquire);
        for (unsigned k = 0; k < count; ++k) {
            const std::uint32_t session = inputs[k].session.load(std::memory_order_acquire);
            if (session == 0) continue;
            inlet.collect(jack_port_get_buffer(inputs[k].port, frames), session,
                          [this, session, outs](std::span<const std::uint8_t> bytes) noexcept {
                              for (unsigned o = 0; o < outs; ++o) {
                                  OutputSlot& out = *outputs[o];
                                  out.armed.offer(
                                      session, bytes, out.cycleBuffer,
                                      [this, session](std::size_t which,
                                                      std::span<const std::uint8_t> sent) noexcept {
                                          reportSent(session, which, sent);
                                      });
                              }
                          });
        }
        inlet.publish();
    }

    // Process thread: the report goes ahead of the request that caused it.
    void reportSent(std::uint32_t session, std::size_t which,
                    std::span<const std::uint8_t> sent) noexcept {
        std::array<std::uint8_t, ArmedReply::kMaxBytes + 1> report;
        report[0] = static_cast<std::uint8_t>(which);
        std::memcpy(report.data() + 1, sent.data(), sent.size());
        inlet.post(session | kReplySentTag, {report.data(), sent.size() + 1});
    }

    // On the delivery thread.
    void deliver(std::uint32_t tag, std::span<const std::uint8_t> bytes) {
        const bool report = (tag & kReplySentTag) != 0;
        std::shared_ptr<Listener> listener;
        {
            std::lock_guard lock(listenersMutex);
            const auto it = listeners.find(tag & ~kReplySentTag);
            if (it == listeners.end()) return;
            listener = it->second;
        }
        std::lock_guard lock(listener->mutex);
        if (listener->closed) return;
        if (!report)
            listener->handler(listener->number, bytes);
        else if (listener->replySent && !bytes.empty())
            listener->replySent(bytes[0], bytes.subspan(1));
    }

    // On libjack's notification thread, for every port that goes and every
    // connection made or broken on the server. True when an open input or
    // an output lost its peer.
    bool onGraphChange(const JackClient::GraphEvent& event) noexcept {
        bool marked = false;
        const unsigned count = portCount.load(std::memory_order_acquire);
        for (unsigned k = 0; k < count; ++k) marked |= inputs[k].link.follow(inputs[k].port, event);
        const unsigned outs = outputCount.load(std::memory_order_acquire);
        for (unsigned o = 0; o < outs; ++o)
            marked |= outputs[o]->link.follow(outputs[o]->port, event);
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

    // For inputs and outputs alike, over every backend of the client.
    std::uint32_t newSession() {
        std::lock_guard lock(mutex);
        do lastSession = (lastSession + 1) & ~kReplySentTag;
        while (lastSession == 0);  // 0 means "none"
        return lastSession;
    }

    // A port of ours serving no input, made if need be and now taken; empty,
    // with `why` set, when none can be had.
    std::optional<unsigned> takeInputPort(std::string& why) {
        std::lock_guard lock(mutex);
        const unsigned count = portCount.load(std::memory_order_relaxed);
        for (unsigned k = 0; k < count; ++k) {
            if (inputTaken[k]) continue;
            inputTaken[k] = true;
            return k;
        }
        if (count == kMaxInputs) {
            why = "all " + std::to_string(kMaxInputs) + " MIDI inputs are in use";
            return std::nullopt;
        }
        jack_port_t* port =
            client.registerMidiPort(kInputPortPrefix + std::to_string(count), JackPortIsInput, why);
        if (!port) return std::nullopt;
        inputs[count].port = port;
        inputTaken[count] = true;
        portCount.store(count + 1, std::memory_order_release);
        return count;
    }
    void releaseInputPort(unsigned k) {
        std::lock_guard lock(mutex);
        inputTaken[k] = false;
    }

    // An output of ours no backend holds, made if need be and now taken.
    // Throws std::runtime_error saying why when none can be had.
    OutputSlot& takeOutput() {
        std::lock_guard lock(mutex);
        const unsigned count = outputCount.load(std::memory_order_relaxed);
        for (unsigned o = 0; o < count; ++o) {
            if (outputs[o]->taken) continue;
            outputs[o]->taken = true;
            return *outputs[o];
        }
        if (count == kMaxOutputs)
            throw std::runtime_error("all " + std::to_string(kMaxOutputs) +
                                     " MIDI outputs of the JACK client are in use");
        auto slot = std::make_unique<OutputSlot>();
        std::string why;
        slot->port = client.registerMidiPort(outputPortName(count), JackPortIsOutput, why);
        if (!slot->port) throw std::runtime_error(why);
        slot->taken = true;
        outputs[count] = std::move(slot);
        // Only now may the other threads look at it.
        outputCount.store(count + 1, std::memory_order_release);
        return *outputs[count];
    }
    void releaseOutput(OutputSlot& slot) {
        std::lock_guard lock(mutex);
        slot.taken = false;
    }

    // The pools of ports and the sessions.
    std::mutex mutex;
    std::uint32_t lastSession = 0;
    std::array<bool, kMaxInputs> inputTaken{};

    // The delivery thread's view of the open inputs, by session.
    std::mutex listenersMutex;
    std::unordered_map<std::uint32_t, std::shared_ptr<Listener>> listeners;

    // Bumped whenever the notification thread sees a connection made.
    WakeCounter linksSeen;

    // The process callback's and the notification thread's: written before
    // they can see them (portCount, outputCount) and kept until the client
    // has gone.
    std::array<InputPort, kMaxInputs> inputs;
    std::atomic<unsigned> portCount{0};
    std::array<std::unique_ptr<OutputSlot>, kMaxOutputs> outputs;
    std::atomic<unsigned> outputCount{0};

    const bool armingOff;
    MidiInlet inlet;
    // Last, so it goes first: no process callback runs over what it uses.
    JackClient client;
};

// One backend's own: its output, its open inputs, its snapshot of the ports.
struct JackBackend::Impl {
    Impl(std::shared_ptr<Host> h) : host(std::move(h)), out(host->takeOutput()) {}

    bool fail(std::string why) {
        lastError = std::move(why);
        return false;
    }

    std::optional<std::size_t> disarm() {
        if (!armed) return std::nullopt;
        armed = false;
        return out.armed.disarm();
    }

    void closeInput(unsigned number) {
        const auto it = open.find(number);
        if (it == open.end()) return;
        if (armed && armedInput == number) disarm();
        const OpenInput& input = it->second;
        InputPort& ours = host->inputs[input.port];
        ours.session.store(0, std::memory_order_release);
        // A source that has gone took the connection with it.
        if (!ours.link.lost(input.session)) host->client.disconnect(ours.port);
        {
            std::lock_guard listening(host->listenersMutex);
            host->listeners.erase(input.session);
        }
        {
            // Waits for a delivery under way to this input.
            std::lock_guard closing(input.listener->mutex);
            input.listener->closed = true;
        }
        host->releaseInputPort(input.port);
        open.erase(it);
    }

    void closeOutput() {
        disarm();
        if (outputName.empty()) return;
        // A destination that has gone took the connection with it, and
        // nothing sent can reach it any more.
        const bool lost = out.link.lost(outputSession);
        outputSession = 0;
        // What was sent leaves first; what could not is never sent elsewhere.
        if (!lost) out.outlet.drain(host->client);
        out.outlet.discardQueued();
        if (!lost) host->client.disconnect(out.port);
        outputName.clear();
    }

    std::shared_ptr<Host> host;
    OutputSlot& out;
    // The worker's side: everything below the process callback's and the
    // delivery thread's shares.
    mutable std::mutex mutex;
    std::vector<std::string> inputNames;
    std::vector<std::string> outputNames;
    std::map<unsigned, OpenInput> open;  // by device number
    std::string outputName;              // where the output is connected; empty when closed
    std::uint32_t outputSession = 0;     // 0 while closed
    std::string lastError;
    bool armed = false;  // an arming of out.armed not yet taken back
    unsigned armedInput = 0;
};

JackBackend::JackBackend(const std::string& clientName) {
    auto host = std::make_shared<Host>(clientName);
    impl_ = std::make_unique<Impl>(host);
    host->activate();
}

JackBackend::JackBackend(std::shared_ptr<Host> host)
    : impl_(std::make_unique<Impl>(std::move(host))) {}

JackBackend::~JackBackend() {
    Impl& d = *impl_;
    {
        std::lock_guard lock(d.mutex);
        d.out.lossNotifier.set({});
        d.closeOutput();
        // The client may serve siblings on: its ports go back to the pools.
        while (!d.open.empty()) d.closeInput(d.open.begin()->first);
    }
    d.host->releaseOutput(d.out);
}

std::unique_ptr<MidiBackend> JackBackend::openSibling() {
    return std::unique_ptr<MidiBackend>(new JackBackend(impl_->host));
}

const std::string& JackBackend::clientName() const {
    return impl_->host->client.name();
}

std::uint64_t JackBackend::droppedMessages() const {
    return impl_->host->inlet.dropped() + impl_->out.outlet.dropped();
}

std::string JackBackend::name() const {
    return "jack";
}

void JackBackend::refresh() {
    std::lock_guard lock(impl_->mutex);
    impl_->inputNames = impl_->host->client.otherMidiPorts(JackPortIsOutput);
    impl_->outputNames = impl_->host->client.otherMidiPorts(JackPortIsInput);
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
    Host& host = *d.host;
    std::lock_guard lock(d.mutex);
    if (number >= d.inputNames.size())
        return d.fail("there is no MIDI input " + std::to_string(number));
    if (d.open.contains(number))
        return d.fail("MIDI input " + std::to_string(number) + " is already open");
    const std::string source = d.inputNames[number];
    jack_port_t* const peer = host.client.findOtherMidiPort(source, JackPortIsOutput);
    if (!peer) return d.fail(gone(source));
    std::string why;
    const auto port = host.takeInputPort(why);
    if (!port) return d.fail(why);
    InputPort& ours = host.inputs[*port];
    const std::uint32_t session = host.newSession();
    ours.link.expect(peer, session);
    if (!host.client.connect(source, jack_port_name(ours.port), why)) {
        host.releaseInputPort(*port);
        return d.fail(host.client.findOtherMidiPort(source, JackPortIsOutput) ? why : gone(source));
    }
    // Only once the connection carries messages does the port serve the new
    // input; whatever a former source of this port still had on its way is
    // dropped until then.
    host.client.awaitLink();
    host.awaitBound(ours.link, session);
    auto listener = std::make_shared<Listener>();
    listener->number = number;
    listener->handler = std::move(handler);
    {
        std::lock_guard listening(host.listenersMutex);
        host.listeners.emplace(session, listener);
    }
    ours.session.store(session, std::memory_order_release);
    d.open.emplace(number, OpenInput{*port, session, std::move(listener)});
    return true;
}

void JackBackend::closeInput(unsigned number) {
    std::lock_guard lock(impl_->mutex);
    impl_->closeInput(number);
}

bool JackBackend::openOutput(unsigned number) {
    Impl& d = *impl_;
    Host& host = *d.host;
    std::lock_guard lock(d.mutex);
    d.closeOutput();
    if (number >= d.outputNames.size())
        return d.fail("there is no MIDI output " + std::to_string(number));
    const std::string destination = d.outputNames[number];
    jack_port_t* const peer = host.client.findOtherMidiPort(destination, JackPortIsInput);
    if (!peer) return d.fail(gone(destination));
    const std::uint32_t session = host.newSession();
    d.out.link.expect(peer, session);
    std::string why;
    if (!host.client.connect(jack_port_name(d.out.port), destination, why))
        return d.fail(
            host.client.findOtherMidiPort(destination, JackPortIsInput) ? why : gone(destination));
    host.client.awaitLink();
    host.awaitBound(d.out.link, session);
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
    if (d.host->client.serverLost()) return d.fail(d.host->client.stoppedReason());
    // The connection goes with the port at the other end.
    if (jack_port_connected(d.out.port) == 0) return d.fail(gone(d.outputName));
    std::string why;
    if (!d.out.outlet.send(bytes, d.host->client, why)) return d.fail(why);
    return true;
}

bool JackBackend::armReply(unsigned input, std::span<const ArmedCase> cases, ReplySent sent) {
    Impl& d = *impl_;
    std::lock_guard lock(d.mutex);
    d.disarm();
    if (d.host->armingOff) return d.fail(std::string(kNoArmingVariable) + " is set");
    if (d.outputName.empty()) return d.fail("no MIDI output is open");
    const auto it = d.open.find(input);
    if (it == d.open.end()) return d.fail("MIDI input " + std::to_string(input) + " is not open");
    {
        // In place before the arming is: a report finds it.
        std::lock_guard listening(it->second.listener->mutex);
        it->second.listener->replySent = std::move(sent);
    }
    if (!d.out.armed.arm(it->second.session, cases)) return d.fail("the reply cannot be armed");
    d.armed = true;
    d.armedInput = input;
    return true;
}

std::optional<std::size_t> JackBackend::disarmReply() {
    std::lock_guard lock(impl_->mutex);
    return impl_->disarm();
}

std::string JackBackend::lastError() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lastError;
}

bool JackBackend::inputGone(unsigned number) const {
    const Impl& d = *impl_;
    std::lock_guard lock(d.mutex);
    const auto it = d.open.find(number);
    return it != d.open.end() && d.host->inputs[it->second.port].link.lost(it->second.session);
}

bool JackBackend::outputGone() const {
    const Impl& d = *impl_;
    std::lock_guard lock(d.mutex);
    return d.outputSession != 0 && d.out.link.lost(d.outputSession);
}

std::string JackBackend::stoppedReason() const {
    return impl_->host->client.stoppedReason();
}

void JackBackend::setLossNotifier(std::function<void()> notify) {
    impl_->out.lossNotifier.set(std::move(notify));
}

std::chrono::microseconds JackBackend::roundTripLatency() const {
    const JackClient& client = impl_->host->client;
    const std::uint64_t rate = client.sampleRate();
    if (rate == 0) return {};
    const std::uint64_t frames = client.bufferFrames();
    return std::chrono::microseconds(kRoundTripPeriods * frames * kMicrosPerSecond / rate);
}

}  // namespace vantrel
