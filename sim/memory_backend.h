#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/scheduler.h"
#include "midi/backend.h"
#include "sim/device_model.h"

namespace vantrel {

// In-process MIDI ports for engine tests. Each port pair may be wired to a
// simulated device; answers reach the open input through the scheduler after
// the device's reply delay, as a real device's would. An answer that comes
// while its input is closed is lost, as it would be on real ports.
//
// Safe to use from several threads: the engine's thread, and a scheduler
// thread that delivers answers. closeInput() waits for a delivery in progress
// on any input, so handlers must not call back into the backend.
class MemoryBackend final : public MidiBackend {
public:
    struct PortOptions {
        std::string name;
        bool inputOpens = true;
        bool outputOpens = true;
        bool sendFails = false;
        bool echo = false;  // a loop-back port: sends come back on the input
        // Faults over time. A port that has gone stays in the list, as it
        // does until the MIDI system is asked again, but cannot be opened,
        // sends nothing and delivers nothing.
        std::optional<unsigned> failSend{};          // this send (from 0) on the output fails, once
        std::optional<unsigned> vanishAfterSends{};  // the output goes after this many sends
        // The input goes after carrying this many messages of the devices
        // wired to it (injected ones not counted).
        std::optional<unsigned> vanishAfterAnswers{};
    };

    MemoryBackend(Scheduler& scheduler, Clock& clock);
    ~MemoryBackend() override;

    // Adds an input and an output of the same number; returns the number. Pairs
    // come before single ports, so that their numbers can agree.
    unsigned addPortPair(PortOptions port);
    // Adds only an input or only an output.
    unsigned addInput(PortOptions port);
    unsigned addOutput(PortOptions port);
    // Wires a device to output `output` (what it hears) and input `input`
    // (where it answers). Returns the device, owned by the backend.
    DeviceModel& attachDevice(DeviceConfig config, unsigned output, unsigned input);

    // Everything sent, in order, with the output's number and the time.
    struct Sent {
        unsigned output;
        Clock::TimePoint at;
        std::vector<std::uint8_t> bytes;
    };
    // Read it while no send is under way.
    const std::vector<Sent>& sent() const;
    // Delivers bytes to an input as if a device had sent them (delay 0 = now
    // through the scheduler).
    void inject(unsigned input, std::vector<std::uint8_t> bytes, Clock::Duration delay = {});
    bool inputIsOpen(unsigned number) const;
    bool outputIsOpen(unsigned number) const;
    unsigned openCalls() const;   // openInput and openOutput, failed ones too
    unsigned closeCalls() const;  // closeInput and closeOutput
    // A transport that takes this long to carry a message to a device and its
    // answers back, as a JACK server does; every answer comes that much later.
    void setRoundTripLatency(Clock::Duration latency);
    // Answers armed replies itself, as a transport that moves MIDI in cycles
    // does: the reply leaves as its request arrives, before the input's
    // handler hears of it. Off by default: the caller sends every reply.
    void setArmedReplies(bool on);
    // Armed replies sent so far.
    unsigned armedRepliesSent() const;

    std::string name() const override { return "memory"; }
    void refresh() override;
    std::vector<std::string> inputNames() const override;
    std::vector<std::string> outputNames() const override;
    bool openInput(unsigned number, InputHandler handler) override;
    void closeInput(unsigned number) override;
    bool openOutput(unsigned number) override;
    void closeOutput() override;
    bool send(std::span<const std::uint8_t> bytes) override;
    std::string lastError() const override;
    std::chrono::microseconds roundTripLatency() const override;
    bool inputGone(unsigned number) const override;
    bool outputGone() const override;
    void setLossNotifier(std::function<void()> notify) override;
    bool armReply(unsigned input, std::span<const ArmedCase> cases, ReplySent sent) override;
    std::optional<std::size_t> disarmReply() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel
