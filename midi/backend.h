#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace vantrel {

// The narrow view of a MIDI system that the port set is built on.
//
// Guarantees every backend gives:
// - each SysEx message arrives whole (F0 .. F7) in one delivery;
// - each short message arrives as its exact bytes (a Note On with velocity 0
//   stays a Note On);
// - send() returns only when the backend is done with the caller's bytes;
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

    // False when the port cannot be opened (or has vanished).
    virtual bool openInput(unsigned number, InputHandler handler) = 0;
    virtual void closeInput(unsigned number) = 0;
    virtual bool openOutput(unsigned number) = 0;
    virtual void closeOutput() = 0;
    // False when nothing was sent (no output open, or the backend refused).
    virtual bool send(std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace vantrel
