#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "fuzz/byte_reader.h"
#include "midi/backend.h"
#include "sim/device_model.h"
#include "sim/memory_backend.h"

namespace vantrel::fuzz {

// A device whose every answer and delay a fuzzer's script decides. It sits
// between the port set and in-memory ports: what the tool sends on the
// device's output reaches a device model, which decodes it and says what a
// correct device would answer; the script then lets that answer through, on
// time or late, drops it, doubles it, moves it to another input, adds to it
// or replaces it. Once the script runs out the device answers as the model
// does, at once.
//
// Script actions, one byte per message the device hears:
//   bits 0-2  0 answer at once, 1 answer after `param` ms, 2 stay silent,
//             3 answer twice (the second after `param` x 10 ms), 4 answer
//             after `param` x 50 ms, 5 answer on input `param` instead,
//             6 answer and add a message, 7 send a message instead
//   bits 3-7  param
// Messages the script adds start with a kind byte; see messageFrom().
class ScriptedDevice final : public MidiBackend {
public:
    using Bytes = std::vector<std::uint8_t>;

    ScriptedDevice(MemoryBackend& ports, Clock& clock, DeviceModel& device, unsigned devicePair,
                   ByteReader& script, Clock::Duration latency);

    // Unsolicited messages before the run: a count, then for each a time
    // (two bytes, ms), an input and a message.
    void schedulePrelude();

    // True while every answer went through whole and in time, nothing was
    // added and nothing was sent unasked.
    bool followedProtocol() const { return followed_; }
    // The run stops sending after this many messages: more means it would
    // never end.
    void setSendLimit(std::size_t limit) { sendLimit_ = limit; }
    std::size_t sends() const { return sends_; }

    std::string name() const override { return "scripted"; }
    void refresh() override { ports_.refresh(); }
    std::vector<std::string> inputNames() const override { return ports_.inputNames(); }
    std::vector<std::string> outputNames() const override { return ports_.outputNames(); }
    bool openInput(unsigned number, InputHandler handler) override;
    void closeInput(unsigned number) override { ports_.closeInput(number); }
    bool openOutput(unsigned number) override;
    void closeOutput() override;
    bool send(std::span<const std::uint8_t> bytes) override;
    std::string lastError() const override { return ports_.lastError(); }
    std::chrono::microseconds roundTripLatency() const override { return latency_; }

private:
    Bytes messageFrom();
    unsigned inputFrom();
    void deliver(unsigned input, Bytes bytes, Clock::Duration after);
    void answer(const std::vector<DeviceModel::Reply>& replies);

    MemoryBackend& ports_;
    Clock& clock_;
    DeviceModel& device_;
    unsigned pair_;
    ByteReader& script_;
    Clock::Duration latency_;
    bool deviceOutputOpen_ = false;
    bool followed_ = true;
    std::size_t sends_ = 0;
    std::size_t sendLimit_ = 0;
};

}  // namespace vantrel::fuzz
