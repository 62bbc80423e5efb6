#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantrel {

// The narrow view of a MIDI system that the port set is built on. Depends on
// nothing but the standard library; every backend folder implements it.
//
// Guarantees every backend gives:
// - each SysEx message arrives whole (F0 .. F7) in one delivery;
// - each short message arrives as its exact bytes (a Note On with velocity 0
//   stays a Note On);
// - send() returns only when the backend is done with the caller's bytes, and
//   messages go out in the order they were sent;
// - closeOutput() and openOutput() let the messages already sent leave first;
// - once closeInput() has returned, that input's handler is not running and
//   is never called again, so the handler's owner may go away;
// - openOutput() closes whatever output was open before: there is one output.
// Deliveries come on a thread of the backend; they must not block, and a
// handler never calls back into the backend (closeInput may be waiting for it).
class MidiBackend {
public:
    // `number` is the input's device number; `bytes` are valid for the call only.
    using InputHandler = std::function<void(unsigned number, std::span<const std::uint8_t> bytes)>;

    virtual ~MidiBackend() = default;

    // A short name for logs ("alsa", "jack", "memory", ...).
    virtual std::string name() const = 0;

    // Takes a new snapshot of the ports. Device numbers given to the calls below
    // refer to the last snapshot, whatever appears or vanishes afterwards.
    virtual void refresh() = 0;
    virtual std::vector<std::string> inputNames() const = 0;
    virtual std::vector<std::string> outputNames() const = 0;

    // False when the port cannot be opened (or has vanished); lastError() says why.
    virtual bool openInput(unsigned number, InputHandler handler) = 0;
    virtual void closeInput(unsigned number) = 0;
    virtual bool openOutput(unsigned number) = 0;
    virtual void closeOutput() = 0;
    // False when nothing was sent (no output open, or the backend refused);
    // lastError() says why.
    virtual bool send(std::span<const std::uint8_t> bytes) = 0;

    // Why the last failed open or send failed, in plain words ("port
    // 'x:out' has gone", the MIDI system's own message); empty when it did
    // not say. Read on the thread that made the call.
    virtual std::string lastError() const = 0;

    // How long the transport itself takes to carry a message out and an answer
    // back, on top of the device's own time to answer. Zero where that is
    // negligible (ALSA, CoreMIDI, WinMM: about a millisecond); a JACK server
    // moves MIDI once per period, so there it is a few periods.
    virtual std::chrono::microseconds roundTripLatency() const { return {}; }

    // Names output `number` (of the last refresh) the same way for every
    // program on this machine, whoever runs it: the MIDI system, the server or
    // client where the system has one, and the port. Two programs that would
    // write to one device get the same identity; same-named ports on two
    // servers do not. Used to keep two writers off one device.
    virtual std::string outputIdentity(unsigned number) const {
        const auto names = outputNames();
        return name() + ":" + (number < names.size() ? names[number] : std::to_string(number));
    }

    // True once the open input `number`, or the open output, has gone since
    // it was opened: the device was unplugged or switched off, or the program
    // behind the port ended. Opening the port again starts afresh. Read on the
    // thread that opens and closes the ports; the backend notices on its own.
    virtual bool inputGone(unsigned number) const {
        (void)number;
        return false;
    }
    virtual bool outputGone() const { return false; }
    // Non-empty once the MIDI system itself has stopped and no port works any
    // more, in plain words ("the JACK server stopped"). Read as above.
    virtual std::string stoppedReason() const { return {}; }
    // `notify` is called on a backend thread, never blocking, whenever one of
    // the three above may have changed. Set while no port is open.
    virtual void setLossNotifier(std::function<void()> notify) { (void)notify; }

    // An armed reply: where the transport moves MIDI in cycles (JACK), a
    // request that arrives in one cycle can have its answer leave in that
    // same cycle, if the answer is known before the request comes. The
    // caller names the request's exact bytes and the answer's; the backend
    // compares bytes and knows nothing of what they mean.
    struct ArmedCase {
        std::span<const std::uint8_t> trigger;  // one whole message, byte for byte
        std::span<const std::uint8_t> reply;    // one whole message
    };
    // Called on the delivery thread, just before the message that triggered
    // the reply reaches the input's handler, with the case and the bytes the
    // transport sent. Must not block.
    using ReplySent = std::function<void(std::size_t which, std::span<const std::uint8_t> sent)>;

    // Arms the open output: the first message from open input `input`
    // equal to one of the cases' triggers has that case's reply sent by the
    // backend at once, then the arming is spent. Replaces an earlier arming,
    // which must have been taken back (disarmReply). The bytes are copied.
    // False when the backend has no such path (the default) or cannot hold
    // this arming: nothing is armed, and the caller sends its replies itself.
    // `sent` may be called until the input closes.
    virtual bool armReply(unsigned input, std::span<const ArmedCase> cases, ReplySent sent) {
        (void)input;
        (void)cases;
        (void)sent;
        return false;
    }
    // Takes the arming back: the case whose reply was sent, if one was; none
    // when none was, and from now on none will be. Closing the output or the
    // armed input takes it back too.
    virtual std::optional<std::size_t> disarmReply() { return std::nullopt; }

    // Another backend on this one's connection to the MIDI system, with
    // inputs and an output of its own, for one more device at once; none
    // where the system has no such thing (open another backend then). Where
    // the MIDI system does work per client and cycle (JACK), one connection
    // for many devices keeps that cost from growing with their number.
    virtual std::unique_ptr<MidiBackend> openSibling() { return nullptr; }
};

// A simulated device's own pair of ports on a real MIDI system, for others
// to reach like hardware: what they send to its input reaches the receiver,
// and send() comes out of its output.
class MidiVirtualDevice {
public:
    // Runs on the backend's thread, once per message, whole SysEx included;
    // must not block.
    using Receiver = std::function<void(std::span<const std::uint8_t> bytes)>;

    virtual ~MidiVirtualDevice() = default;

    // The MIDI system's name ("jack", "alsa", ...).
    virtual std::string apiName() const = 0;
    // The full names under which other programs see the device's input (where
    // the tool sends) and its output (where the device answers).
    virtual std::string inputPortName() const = 0;
    virtual std::string outputPortName() const = 0;
    // False when the message could not be sent. Callable from any thread.
    virtual bool send(std::span<const std::uint8_t> bytes) = 0;
    // Non-empty once the MIDI system itself has stopped and the ports work no
    // more, in plain words ("the JACK server stopped"). Any thread.
    virtual std::string stoppedReason() const { return {}; }
    // `notify` is called on a backend thread, never blocking, when
    // stoppedReason() may have changed.
    virtual void setStopNotifier(std::function<void()> notify) { (void)notify; }
    // Another simulated device on this one's connection to the MIDI system,
    // with ports of its own named after `name`; none where the system has no
    // such thing. Where the system does work per client and cycle (JACK),
    // many devices on one client keep that cost from growing with them.
    virtual std::unique_ptr<MidiVirtualDevice> openSibling(const std::string& name,
                                                           Receiver receiver) {
        (void)name;
        (void)receiver;
        return nullptr;
    }

    // The messages to send back at once for one that arrived.
    using CycleAnswer =
        std::function<std::vector<std::vector<std::uint8_t>>(std::span<const std::uint8_t> bytes)>;
    // Where the MIDI system moves messages in cycles (JACK): from now on each
    // message goes to `answer` instead of the receiver, on the system's
    // real-time thread, and what it returns leaves in the cycle the message
    // arrived in, after what send() had queued. So the device
    // answers as hardware behind the server's own driver does, within the
    // period. `answer` must not block; it may allocate, which a real-time
    // thread should not: this serves simulations and measurements, never
    // the tool. False, and nothing changes, where the system has no cycles
    // or an answer is already set.
    virtual bool answerInCycle(CycleAnswer answer) {
        (void)answer;
        return false;
    }
};

}  // namespace vantrel
