/*
 * Drives MidiPortSet against MemoryBackend, an in-memory set of port pairs timed by a
 * VirtualClock, with a Recorder as the PortReceiver. Each test adds port pairs, then calls
 * countDevices, then opens ports by index. Injected messages are checked only after the clock is
 * advanced, and they arrive only on opened inputs while a receiver is set. The tests also pin down
 * the sendLong result (0 when bytes went out, -1 otherwise), the lastError wording, how a vanished
 * output is reported, which open and close calls reach the backend, and that destroying the set
 * closes its ports.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/virtual_clock.h"
#include "midi/port_set.h"
#include "sim/memory_backend.h"

namespace vantrel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Builds a ten-byte SysEx in the shape of a probe reply: F0, five model bytes, two version bytes,
// a mode byte, F7; here it is only payload.
Bytes reply(std::uint8_t versionHigh, std::uint8_t versionLow, std::uint8_t mode) {
    return {0xF0, 0x41, 0x42, 0x43, 0x44, 0x45, versionHigh, versionLow, mode, 0xF7};
}

// Keeps what the port set carries up, in order.
struct Recorder final : PortReceiver {
    // Each delivered message with its input index; the bytes are copied because the span does not
    // own them.
    std::vector<std::pair<unsigned, Bytes>> got;
    // Counts onLost calls; a port going away is expected to add exactly one.
    unsigned losses = 0;
    void onInput(unsigned input, std::span<const std::uint8_t> bytes) override {
        got.emplace_back(input, Bytes(bytes.begin(), bytes.end()));
    }
    void onLost() override { ++losses; }
};

// The port set decodes nothing: every message goes up whole, with the
// number of the input it came on, whatever it holds.
TEST(PortSetPorts, CarriesEveryMessageUpWithItsInput) {
    VirtualClock clock;
    MemoryBackend backend{clock, clock};
    Recorder recorder;
    MidiPortSet ports{backend};
    ports.setReceiver(&recorder);
    // Pairs 0 to 2 exist, but only inputs 0 and 2 are opened below, so input 1 has no open port
    // for its message.
    for (unsigned k = 0; k < 3; ++k) backend.addPortPair({"port " + std::to_string(k)});
    ports.countDevices();
    ASSERT_TRUE(ports.openInput(0));
    ASSERT_TRUE(ports.openInput(2));
    backend.inject(2, reply(0x00, 0x65, 2));
    backend.inject(0, {0x90, 0x51, 0x54});
    backend.inject(1, {0x90, 0x51, 0x54});  // not open
    backend.inject(2, {0xF0, 0x01, 0xF7});
    // Advancing by zero moves no time but lets the clock run what is already due; expectations are
    // read only after it.
    clock.advance(0us);
    // Arrival order follows injection order across inputs, each message keeps its input number,
    // and the message on input 1 is missing.
    EXPECT_EQ(recorder.got,
              (std::vector<std::pair<unsigned, Bytes>>{
                  {2, reply(0x00, 0x65, 2)}, {0, {0x90, 0x51, 0x54}}, {2, {0xF0, 0x01, 0xF7}}}));

    // With no receiver, input is dropped rather than held, so the count stays at 3 after the next
    // advance.
    ports.setReceiver(nullptr);
    backend.inject(0, {0x90, 0x51, 0x54});
    clock.advance(0us);
    EXPECT_EQ(recorder.got.size(), 3u) << "no receiver: dropped";
}

// A device unplugged mid-run: the port set says which of its ports went, and
// tells the receiver at once.
TEST(PortSetPorts, SaysWhichOpenPortHasGone) {
    VirtualClock clock;
    MemoryBackend backend{clock, clock};
    Recorder recorder;
    MidiPortSet ports{backend};
    ports.setReceiver(&recorder);
    backend.addPortPair({.name = "stays"});
    // With vanishAfterSends = 1, the first send to this pair goes out and the second finds it
    // gone.
    backend.addPortPair({.name = "goes", .vanishAfterSends = 1});
    ports.countDevices();
    ASSERT_TRUE(ports.openInput(0));
    ASSERT_TRUE(ports.openOutput(1));
    EXPECT_EQ(ports.sendLong(reply(0, 0, 0)), 0);
    EXPECT_FALSE(ports.outputGone());
    // The failing send is what detects the loss: it returns -1, and only then does outputGone turn
    // true.
    EXPECT_EQ(ports.sendLong(reply(0, 0, 0)), -1);
    EXPECT_TRUE(ports.outputGone());
    // Input 0 belongs to the other pair, so losing pair 1's output leaves it reported as present.
    EXPECT_FALSE(ports.inputGone(0));
    // One loss reaches the receiver during the failing send, with no clock advance in between.
    EXPECT_EQ(recorder.losses, 1u);
    EXPECT_EQ(ports.lastError(), "output 'goes' has gone");
}

TEST(PortSetPorts, SendLongReportsWhetherAnythingWentOut) {
    VirtualClock clock;
    MemoryBackend backend{clock, clock};
    MidiPortSet ports{backend};
    backend.addPortPair({"good"});
    backend.addPortPair({.name = "refusing", .sendFails = true});
    ports.countDevices();
    const Bytes probe = {0xF0, 0x41, 0x42, 0x43, 0x44, 0x45, 0x00, 0x00, 0xF7};

    EXPECT_EQ(ports.sendLong(probe), -1) << "no output open";
    ASSERT_TRUE(ports.openOutput(1));
    EXPECT_EQ(ports.sendLong(probe), -1) << "output refuses";
    // Neither refused send left a record in backend.sent.
    EXPECT_TRUE(backend.sent().empty());

    ports.closeOutput();
    ASSERT_TRUE(ports.openOutput(0));
    // Moving the clock to 7 ms lets the record's timestamp be checked against the time of sending.
    clock.advance(7ms);
    EXPECT_EQ(ports.sendLong(probe), 0);
    ASSERT_EQ(backend.sent().size(), 1u);
    EXPECT_EQ(backend.sent()[0].output, 0u);
    EXPECT_EQ(backend.sent()[0].at, Clock::TimePoint(7ms));
    EXPECT_EQ(backend.sent()[0].bytes, probe);

    ports.closeOutput();
    EXPECT_FALSE(backend.outputIsOpen(0));
    EXPECT_EQ(ports.sendLong(probe), -1) << "output closed again";
    EXPECT_EQ(backend.sent().size(), 1u);
}

TEST(PortSetPorts, OpensAndClosesOnlyWhatItShould) {
    VirtualClock clock;
    MemoryBackend backend{clock, clock};
    MidiPortSet ports{backend};
    for (unsigned k = 0; k < 12; ++k)
        backend.addPortPair({.name = "port " + std::to_string(k), .inputOpens = k != 5});

    const auto counts = ports.countDevices();
    EXPECT_EQ(counts.inputs, 12u);
    EXPECT_EQ(counts.outputs, 12u);

    // Nothing is open yet, so these closes must leave the backend's close counter at 0.
    ports.closeInputs();
    ports.closeOutput();
    EXPECT_EQ(backend.closeCalls(), 0u) << "closing empty slots must not reach the backend";

    // An index equal to kInputSlots is past the last slot and is refused before the backend is
    // asked.
    EXPECT_FALSE(ports.openInput(MidiPortSet::kInputSlots));
    EXPECT_EQ(backend.openCalls(), 0u) << "a device beyond the slots must not be opened";
    EXPECT_FALSE(ports.openInput(5)) << "a port that refuses to open";

    ASSERT_TRUE(ports.openInput(2));
    ASSERT_TRUE(ports.openInput(7));
    // Only the two successful opens need closing; the refused open of 5 adds no close call, hence
    // 2.
    ports.closeInputs();
    EXPECT_EQ(backend.closeCalls(), 2u);
    EXPECT_FALSE(backend.inputIsOpen(2));
    EXPECT_FALSE(backend.inputIsOpen(7));

    // A reply to a closed input is lost, not delivered late.
    Recorder recorder;
    ports.setReceiver(&recorder);
    // The reply arrives after input 2 was closed and must never reach the recorder.
    backend.inject(2, reply(0x00, 0x65, 2));
    clock.advance(0us);
    EXPECT_TRUE(recorder.got.empty());
}

TEST(PortSetPorts, GoingAwayClosesItsPorts) {
    VirtualClock clock;
    MemoryBackend backend{clock, clock};
    backend.addPortPair({"device"});
    {
        MidiPortSet ports{backend};
        ports.countDevices();
        ASSERT_TRUE(ports.openInput(0));
        ASSERT_TRUE(ports.openOutput(0));
    }
    EXPECT_FALSE(backend.inputIsOpen(0));
    EXPECT_FALSE(backend.outputIsOpen(0));
}

TEST(PortSetPorts, FailuresKeepTheBackendsReason) {
    VirtualClock clock;
    MemoryBackend backend{clock, clock};
    MidiPortSet ports{backend};
    // Positional fields: name, then whether the input opens, then whether the output opens.
    backend.addPortPair({"dead", /*inputOpens=*/false, /*outputOpens=*/false});
    ports.countDevices();

    EXPECT_FALSE(ports.openInput(0));
    EXPECT_EQ(ports.lastError(), "input 'dead' refused to open");
    EXPECT_FALSE(ports.openOutput(0));
    EXPECT_EQ(ports.lastError(), "output 'dead' refused to open");
    // openOutput failed above, so the error now reports that no output is open rather than
    // repeating the refusal.
    EXPECT_EQ(ports.sendLong(Bytes{0xF0, 0xF7}), -1);
    EXPECT_EQ(ports.lastError(), "no MIDI output is open");
    EXPECT_FALSE(ports.openInput(MidiPortSet::kInputSlots));
    EXPECT_NE(ports.lastError().find("beyond"), std::string::npos);
}

}  // namespace
}  // namespace vantrel
