#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "midi/backend.h"

namespace vantrel {

// A simulated device's ports on a JACK server: one client `name` with the
// input port "in" (where others send) and the output port "out" (where they
// listen), carried through the same rings and delivery thread as
// JackBackend's. Siblings (openSibling) add devices to the same client.
class JackVirtualDevice final : public MidiVirtualDevice {
public:
    // Throws std::runtime_error saying why when the client or its ports
    // cannot be made. With `ownOutputClient` the output port "out" is on a
    // client of its own, "<name>-out", as a program whose MIDI library opens
    // a client per port has it: the server then runs that client before
    // those it sends to and the input's after those that send to it, so an
    // answer crosses no loop in the graph (a loop costs a period).
    JackVirtualDevice(const std::string& name, Receiver receiver, bool ownOutputClient = false);
    ~JackVirtualDevice() override;
    JackVirtualDevice(const JackVirtualDevice&) = delete;
    JackVirtualDevice& operator=(const JackVirtualDevice&) = delete;

    std::string apiName() const override;
    // "<name>:in" and "<name>:out", with the name the server gave.
    std::string inputPortName() const override;
    std::string outputPortName() const override;
    // Queues the message for the next cycle; waits, bounded, only while the
    // queue is full. Callable from any thread, the receiver's included.
    bool send(std::span<const std::uint8_t> bytes) override;
    // Answers from the process callback, in the cycle the message came in.
    bool answerInCycle(CycleAnswer answer) override;
    std::string stoppedReason() const override;
    void setStopNotifier(std::function<void()> notify) override;
    // A device on this one's client, with the ports "<name> in" and
    // "<name> out". Throws as the constructor does.
    std::unique_ptr<MidiVirtualDevice> openSibling(const std::string& name,
                                                   Receiver receiver) override;

private:
    struct Host;
    struct Impl;
    JackVirtualDevice(std::shared_ptr<Host> host, const std::string& name, Receiver receiver);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel
