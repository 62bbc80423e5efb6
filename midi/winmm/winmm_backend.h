#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "midi/backend.h"

namespace vantrel {

// The machine's MIDI ports through the Windows multimedia MIDI interface.
//
// Input: each input is opened with a function callback and its device number
// as instance value, and gets a few prepared 256-byte receive buffers. The
// callback runs on the driver's thread, where WinMM allows next to nothing, so
// it only hands the event over (winmm/input_event_queue.h). A delivery thread
// of this backend turns the events into messages, queues each receive buffer
// again once its bytes are copied (not a buffer that comes back empty), and
// calls the handler.
//
// closeInput(): marks the input closing while holding the lock every handler
// call holds, so once that is done no handler runs for it; then stops and
// resets the input, waits (bounded) until the delivery thread has seen every
// buffer come back, unprepares them and closes the handle. Unpreparing a
// buffer the driver still holds is refused for as long as it holds it, which is
// why the reset and the wait come first.
//
// Output: one at a time, opened with an event the driver sets when a message
// is done. send() returns when the driver is done with the bytes, waiting on
// that event between tries, up to a time-out that grows with the message.
//
// Device numbers refer to the last refresh(); an open checks that the number
// still names the same device, so a device that has gone is a failed open.
// Calls other than deliveries come from one thread at a time.
class WinMmBackend final : public MidiBackend {
public:
    // Throws std::runtime_error when the delivery thread cannot be set up.
    WinMmBackend();
    ~WinMmBackend() override;
    WinMmBackend(const WinMmBackend&) = delete;
    WinMmBackend& operator=(const WinMmBackend&) = delete;

    std::string name() const override { return "winmm"; }
    void refresh() override;
    std::vector<std::string> inputNames() const override;
    std::vector<std::string> outputNames() const override;
    // "winmm:<device ID>:<name>": the ID is what every program on the
    // machine opens the device by; two identical devices share the name.
    std::string outputIdentity(unsigned number) const override;
    bool openInput(unsigned number, InputHandler handler) override;
    void closeInput(unsigned number) override;
    bool openOutput(unsigned number) override;
    void closeOutput() override;
    bool send(std::span<const std::uint8_t> bytes) override;
    std::string lastError() const override;
    std::chrono::microseconds roundTripLatency() const override { return {}; }

    // Short messages the driver delivered while the hand-over ring was full.
    std::uint64_t droppedMessages() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel
