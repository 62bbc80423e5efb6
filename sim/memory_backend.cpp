/*
 * Simulates MIDI ports in memory for tests, with all state in a shared Core guarded by one mutex.
 * send() runs sendLocked under that lock, which logs the message and collects the deliveries it
 * causes: an echo, and each wired device's replies. It schedules them on the scheduler only after
 * the lock is let go. Each scheduled delivery runs deliver() through a weak pointer, so it does
 * nothing once the backend is destroyed. deliver() may first fire an armed reply through
 * sendLocked, then calls the input's handler outside `mutex` but still holding `deliveryMutex`.
 */
#include "sim/memory_backend.h"

#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace vantrel {

namespace {

// One input's state. `open` and `handler` are set together by openInput and cleared together by
// closeInput. `gone` is set once `answers` reaches the port's vanishAfterAnswers.
struct Input {
    MemoryBackend::PortOptions port;
    bool open = false;
    MidiBackend::InputHandler handler;
    unsigned answers = 0;  // devices' messages carried
    bool gone = false;
};

// One output's state. `sends` counts every attempt, refused ones included, so failSend and
// vanishAfterSends count attempts from 0 whatever happened before.
struct Output {
    MemoryBackend::PortOptions port;
    unsigned sends = 0;  // tried, failed ones too
    bool gone = false;
};

// Where a delivery comes from: only a device's answers wear an input out.
enum class From { Device, Injected };

// A device that hears every message sent on output `output` and whose replies arrive on input
// `input`.
struct Wiring {
    unsigned output;
    unsigned input;
    std::unique_ptr<DeviceModel> device;
};

// Scheduled deliveries may outlive the backend; they hold this weakly.
struct Core {
    mutable std::mutex mutex;
    // Held through every delivery and by closeInput, which is how closeInput
    // waits for a handler that is running. Always taken before `mutex`.
    std::mutex deliveryMutex;

    // Indexed by port number; addPortPair keeps an input and an output of the same number together
    // while both deques have equal size.
    std::deque<Input> inputs;
    std::deque<Output> outputs;
    // Names as of the last refresh(); ports added since then are not listed until refresh() is
    // called again.
    std::vector<std::string> inputSnapshot;
    std::vector<std::string> outputSnapshot;
    // The one open output, if any: opening another replaces it, and send() always uses it.
    std::optional<unsigned> output;
    std::deque<Wiring> devices;
    // Grows with each accepted send and is never cleared; sent() hands it out without taking the
    // lock.
    std::vector<MemoryBackend::Sent> sent;
    unsigned openCalls = 0;
    unsigned closeCalls = 0;
    std::string lastError;
    // Added to each device reply's own delay; echoes and injected messages do not get it.
    Clock::Duration latency{};
    std::function<void()> lossNotifier;
    Scheduler* scheduler = nullptr;
    Clock* clock = nullptr;

    // Armed replies, when this backend answers them (setArmedReplies).
    bool answersArmed = false;
    // Cleared by armReply, disarmReply, closeInput of this input, openOutput and closeOutput, so a
    // reply fires only while the arming's output and input stay open.
    std::optional<unsigned> armedInput;  // while armed
    std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> armedCases;
    // Once set, no further case fires until armReply or disarmReply clears it, so each arming
    // sends at most one reply.
    std::optional<std::size_t> fired;  // the case sent, until taken back
    unsigned armedSent = 0;
    MidiBackend::ReplySent replySent;
};

// A delivery a message sent has caused.
struct Pending {
    unsigned input;
    std::vector<std::uint8_t> bytes;
    Clock::Duration delay;
    From from;
};

void scheduleDelivery(const std::shared_ptr<Core>& core, Pending p);

// Under the core's lock: one message on the open output, as send() makes
// it; false when refused. The deliveries it causes go into `pending`, to be
// scheduled once the lock is let go; the loss notifier to call into `lost`.
bool sendLocked(Core& c, std::span<const std::uint8_t> bytes, std::vector<Pending>& pending,
                std::function<void()>& lost) {
    // With no output open, nothing is logged and nothing is delivered.
    if (!c.output) {
        c.lastError = "no output open";
        return false;
    }
    Output& port = c.outputs[*c.output];
    // The post-increment makes the first send attempt 0. With vanishAfterSends = 2, attempts 0 and
    // 1 go through. Attempt 2 marks the port gone and fails, and the loss notifier is handed out
    // only that once because of the `!port.gone` test.
    const unsigned attempt = port.sends++;
    if (!port.gone && port.port.vanishAfterSends && attempt >= *port.port.vanishAfterSends) {
        port.gone = true;
        lost = c.lossNotifier;
    }
    if (port.gone) {
        c.lastError = "output '" + port.port.name + "' has gone";
        return false;
    }
    // Since attempt only grows, failSend = 1 refuses the second attempt alone; sendFails refuses
    // every one.
    if (port.port.sendFails || port.port.failSend == attempt) {
        c.lastError = "output '" + port.port.name + "' refused the message";
        return false;
    }
    // Only accepted messages reach the log, the echo and the devices.
    const unsigned out = *c.output;
    const Clock::TimePoint now = c.clock->now();
    c.sent.push_back({out, now, {bytes.begin(), bytes.end()}});
    // The echo goes back on the input of the same number, if that input exists, with no delay. It
    // is marked Injected, so it never counts towards vanishAfterAnswers.
    if (port.port.echo && out < c.inputs.size())
        pending.push_back({out, {bytes.begin(), bytes.end()}, {}, From::Injected});
    for (auto& wiring : c.devices) {
        if (wiring.output != out) continue;
        // Each reply is delayed by its own delay plus the round-trip latency; for example, a 5 ms
        // reply with 2 ms latency arrives 7 ms after the send.
        for (auto& reply : wiring.device->receive(bytes, now))
            pending.push_back(
                {wiring.input, std::move(reply.bytes), reply.delay + c.latency, From::Device});
    }
    return true;
}

// Called without the core's lock, as a backend's notifier may wake a thread
// that calls straight back in.
void notifyLoss(const std::function<void()>& notify) {
    if (notify) notify();
}

// Drops the message silently if the backend is gone, the input does not exist, or it is closed or
// gone. Only device answers count: with vanishAfterAnswers = 2, two answers are carried, and the
// third marks the input gone, is dropped and notifies the loss once.
void deliver(const std::weak_ptr<Core>& weak, unsigned input,
             const std::vector<std::uint8_t>& bytes, From from) {
    const auto core = weak.lock();
    if (!core) return;
    // Held through the handler call below. closeInput takes it first, so it waits for a running
    // handler. A handler that called closeInput would block on this non-recursive mutex.
    std::lock_guard delivery(core->deliveryMutex);
    MidiBackend::InputHandler handler;
    std::function<void()> lost;
    std::vector<Pending> pending;
    MidiBackend::ReplySent replySent;
    std::optional<std::size_t> fired;
    std::vector<std::uint8_t> reply;
    {
        std::lock_guard lock(core->mutex);
        if (input >= core->inputs.size()) return;
        Input& in = core->inputs[input];
        if (!in.open || in.gone) return;
        if (from == From::Device) {
            if (in.port.vanishAfterAnswers && in.answers >= *in.port.vanishAfterAnswers) {
                in.gone = true;
                lost = core->lossNotifier;
            } else {
                ++in.answers;
                handler = in.handler;
            }
        } else {
            handler = in.handler;
        }
        // The reply leaves as the request arrives, before anyone hears of it.
        Core& c = *core;
        // A device answer that just made the input vanish leaves `handler` empty, so it fires no
        // reply. Triggers must match the whole message byte for byte, and the first matching case
        // wins.
        if (handler && c.armedInput == input && !c.fired) {
            for (std::size_t k = 0; k < c.armedCases.size(); ++k) {
                if (c.armedCases[k].first != bytes) continue;
                // Spent whether or not the output took it, as a send of
                // the caller's would be: the message is lost either way.
                sendLocked(c, c.armedCases[k].second, pending, lost);
                fired = c.fired = k;
                ++c.armedSent;
                reply = c.armedCases[k].second;
                replySent = c.replySent;
                break;
            }
        }
    }
    // All of the following runs outside `mutex`, so callbacks may read the backend. The reply is
    // announced before the handler hears the request that caused it.
    notifyLoss(lost);
    for (auto& p : pending) scheduleDelivery(core, std::move(p));
    if (fired && replySent) replySent(*fired, reply);
    if (handler) handler(input, bytes);
}

// Assumes core->scheduler is set, as Impl's constructor does. The task holds only a weak pointer,
// so a delivery due after the backend is destroyed does nothing.
void scheduleDelivery(const std::shared_ptr<Core>& core, Pending p) {
    core->scheduler->schedule(
        p.delay, [weak = std::weak_ptr<Core>(core), input = p.input, bytes = std::move(p.bytes),
                  from = p.from] { deliver(weak, input, bytes, from); });
}

}  // namespace

struct MemoryBackend::Impl {
    Impl(Scheduler& s, Clock& c) : scheduler(s), clock(c), core(std::make_shared<Core>()) {
        core->scheduler = &s;
        core->clock = &c;
    }

    void scheduleDelivery(unsigned input, std::vector<std::uint8_t> bytes, Clock::Duration delay,
                          From from) {
        vantrel::scheduleDelivery(core, {input, std::move(bytes), delay, from});
    }

    Scheduler& scheduler;
    Clock& clock;
    std::shared_ptr<Core> core;
};

MemoryBackend::MemoryBackend(Scheduler& scheduler, Clock& clock)
    : impl_(std::make_unique<Impl>(scheduler, clock)) {}

MemoryBackend::~MemoryBackend() = default;

// Throws once any single input or output has been added. For example, after one addInput there are
// 1 input and 0 outputs, and a pair would get two numbers.
unsigned MemoryBackend::addPortPair(PortOptions port) {
    Core& c = *impl_->core;
    std::lock_guard lock(c.mutex);
    if (c.inputs.size() != c.outputs.size())
        throw std::logic_error("MemoryBackend: add port pairs before single inputs or outputs");
    const auto number = static_cast<unsigned>(c.inputs.size());
    // A new input starts closed and without a handler.
    c.inputs.push_back({port, false, {}});
    c.outputs.push_back({std::move(port)});
    return number;
}

unsigned MemoryBackend::addInput(PortOptions port) {
    Core& c = *impl_->core;
    std::lock_guard lock(c.mutex);
    c.inputs.push_back({std::move(port), false, {}});
    return static_cast<unsigned>(c.inputs.size() - 1);
}

unsigned MemoryBackend::addOutput(PortOptions port) {
    Core& c = *impl_->core;
    std::lock_guard lock(c.mutex);
    c.outputs.push_back({std::move(port)});
    return static_cast<unsigned>(c.outputs.size() - 1);
}

// Both port numbers must already exist. The device is owned by the core through its unique_ptr, so
// the returned reference lasts as long as the backend.
DeviceModel& MemoryBackend::attachDevice(DeviceConfig config, unsigned output, unsigned input) {
    Core& c = *impl_->core;
    std::lock_guard lock(c.mutex);
    if (output >= c.outputs.size() || input >= c.inputs.size())
        throw std::out_of_range("MemoryBackend: a device needs an existing output and input");
    c.devices.push_back({output, input, std::make_unique<DeviceModel>(std::move(config))});
    return *c.devices.back().device;
}

// No lock is taken, so a concurrent send may change the vector while it is read.
const std::vector<MemoryBackend::Sent>& MemoryBackend::sent() const {
    return impl_->core->sent;
}

// Always goes through the scheduler, even with delay 0. It gets no round-trip latency and does not
// count towards vanishAfterAnswers.
void MemoryBackend::inject(unsigned input, std::vector<std::uint8_t> bytes, Clock::Duration delay) {
    impl_->scheduleDelivery(input, std::move(bytes), delay, From::Injected);
}

bool MemoryBackend::inputIsOpen(unsigned number) const {
    const Core& c = *impl_->core;
    std::lock_guard lock(c.mutex);
    // An out-of-range number reads as closed, not as an error.
    return number < c.inputs.size() && c.inputs[number].open;
}

bool MemoryBackend::outputIsOpen(unsigned number) const {
    const Core& c = *impl_->core;
    std::lock_guard lock(c.mutex);
    // False when no output is open, since an empty optional never equals a number.
    return c.output == number;
}

unsigned MemoryBackend::openCalls() const {
    const Core& c = *impl_->core;
    std::lock_guard lock(c.mutex);
    return c.openCalls;
}

unsigned MemoryBackend::closeCalls() const {
    const Core& c = *impl_->core;
    std::lock_guard lock(c.mutex);
    return c.closeCalls;
}

// Gone ports stay in the lists, since `gone` is not consulted here.
void MemoryBackend::refresh() {
    Core& c = *impl_->core;
    std::lock_guard lock(c.mutex);
    c.inputSnapshot.clear();
    for (const auto& in : c.inputs) c.inputSnapshot.push_back(in.port.name);
    c.outputSnapshot.clear();
    for (const auto& out : c.outputs) c.outputSnapshot.push_back(out.port.name);
}

std::vector<std::string> MemoryBackend::inputNames() const {
    const Core& c = *impl_->core;
    std::lock_guard lock(c.mutex);
    return c.inputSnapshot;
}

std::vector<std::string> MemoryBackend::outputNames() const {
    const Core& c = *impl_->core;
    std::lock_guard lock(c.mutex);
    return c.outputSnapshot;
}

bool MemoryBackend::openInput(unsigned number, InputHandler handler) {
    Core& c = *impl_->core;
    std::lock_guard lock(c.mutex);
    // Counted before any check, so failed opens count too.
    ++c.openCalls;
    // An input already open stays with its first handler, as a real port
    // cannot be opened twice.
    if (number >= c.inputs.size()) {
        c.lastError = "no input " + std::to_string(number);
        return false;
    }
    if (c.inputs[number].gone) {
        c.lastError = "input '" + c.inputs[number].port.name + "' has gone";
        return false;
    }
    // A second open of an open input fails and keeps its first handler.
    if (!c.inputs[number].port.inputOpens || c.inputs[number].open) {
        c.lastError = "input '" + c.inputs[number].port.name + "' refused to open";
        return false;
    }
    c.inputs[number].handler = std::move(handler);
    c.inputs[number].open = true;
    return true;
}

void MemoryBackend::closeInput(unsigned number) {
    Core& c = *impl_->core;
    // Same lock order as deliver(), deliveryMutex and then mutex, so the two cannot deadlock. It
    // waits for a handler running on any input, not only this one.
    std::lock_guard delivery(c.deliveryMutex);
    std::lock_guard lock(c.mutex);
    // Counted even for a number that does not exist. Deliveries already scheduled for this input
    // are dropped by deliver() once `open` is false.
    ++c.closeCalls;
    if (number >= c.inputs.size()) return;
    c.inputs[number].open = false;
    c.inputs[number].handler = nullptr;
    if (c.armedInput == number) c.armedInput.reset();
}

bool MemoryBackend::openOutput(unsigned number) {
    Core& c = *impl_->core;
    std::lock_guard lock(c.mutex);
    ++c.openCalls;
    // Resetting first means a failed open leaves no output open, and any armed reply is cancelled
    // whatever the outcome.
    c.output.reset();
    c.armedInput.reset();
    if (number >= c.outputs.size()) {
        c.lastError = "no output " + std::to_string(number);
        return false;
    }
    const Output& out = c.outputs[number];
    if (out.gone) {
        c.lastError = "output '" + out.port.name + "' has gone";
        return false;
    }
    if (!out.port.outputOpens) {
        c.lastError = "output '" + out.port.name + "' refused to open";
        return false;
    }
    c.output = number;
    return true;
}

void MemoryBackend::closeOutput() {
    Core& c = *impl_->core;
    std::lock_guard lock(c.mutex);
    ++c.closeCalls;
    c.output.reset();
    c.armedInput.reset();
}

bool MemoryBackend::send(std::span<const std::uint8_t> bytes) {
    std::vector<Pending> pending;
    std::function<void()> lost;
    bool sent = false;
    {
        // The lock is released before notifying and scheduling, so a notifier that calls straight
        // back in does not deadlock.
        std::lock_guard lock(impl_->core->mutex);
        sent = sendLocked(*impl_->core, bytes, pending, lost);
    }
    notifyLoss(lost);
    // Scheduled outside the lock: a scheduler thread may be delivering, and
    // its delivery takes the lock.
    for (auto& p : pending) scheduleDelivery(impl_->core, std::move(p));
    return sent;
}

unsigned MemoryBackend::armedRepliesSent() const {
    std::lock_guard lock(impl_->core->mutex);
    return impl_->core->armedSent;
}

void MemoryBackend::setArmedReplies(bool on) {
    std::lock_guard lock(impl_->core->mutex);
    impl_->core->answersArmed = on;
}

// Clears the previous arming and its fired case even when it then refuses. It requires armed
// replies to be switched on, an output open and the input open. On success it replaces all earlier
// cases with copies of the new ones.
bool MemoryBackend::armReply(unsigned input, std::span<const ArmedCase> cases, ReplySent sent) {
    Core& c = *impl_->core;
    std::lock_guard lock(c.mutex);
    c.armedInput.reset();
    c.fired.reset();
    if (!c.answersArmed || !c.output || input >= c.inputs.size() || !c.inputs[input].open)
        return false;
    c.armedCases.clear();
    for (const auto& k : cases)
        c.armedCases.emplace_back(std::vector<std::uint8_t>(k.trigger.begin(), k.trigger.end()),
                                  std::vector<std::uint8_t>(k.reply.begin(), k.reply.end()));
    c.replySent = std::move(sent);
    c.armedInput = input;
    return true;
}

// Returns the index of the case that fired since arming, or nothing, and leaves no case marked as
// fired.
std::optional<std::size_t> MemoryBackend::disarmReply() {
    Core& c = *impl_->core;
    std::lock_guard lock(c.mutex);
    c.armedInput.reset();
    return std::exchange(c.fired, std::nullopt);
}

bool MemoryBackend::inputGone(unsigned number) const {
    const Core& c = *impl_->core;
    std::lock_guard lock(c.mutex);
    // Reports gone only while the input is still open; once closeInput runs it reads false.
    return number < c.inputs.size() && c.inputs[number].open && c.inputs[number].gone;
}

bool MemoryBackend::outputGone() const {
    const Core& c = *impl_->core;
    std::lock_guard lock(c.mutex);
    // False when no output is open.
    return c.output && c.outputs[*c.output].gone;
}

void MemoryBackend::setLossNotifier(std::function<void()> notify) {
    Core& c = *impl_->core;
    std::lock_guard lock(c.mutex);
    c.lossNotifier = std::move(notify);
}

std::string MemoryBackend::lastError() const {
    const Core& c = *impl_->core;
    std::lock_guard lock(c.mutex);
    return c.lastError;
}

void MemoryBackend::setRoundTripLatency(Clock::Duration latency) {
    Core& c = *impl_->core;
    std::lock_guard lock(c.mutex);
    c.latency = latency;
}

// Returns the value last set by setRoundTripLatency, zero until it is called.
std::chrono::microseconds MemoryBackend::roundTripLatency() const {
    const Core& c = *impl_->core;
    std::lock_guard lock(c.mutex);
    return c.latency;
}

}  // namespace vantrel
