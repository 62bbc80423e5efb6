// The input handler over the port set: what arrives on the inputs, as the
// MIDI system delivers it, and what the run state makes of it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/input_handler.h"
#include "engine/protocol.h"
#include "engine/run_state.h"
#include "engine/virtual_clock.h"
#include "midi/port_set.h"
#include "sim/memory_backend.h"

namespace vantrel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr ModelId kModel = {0x41, 0x42, 0x43, 0x44, 0x45};
constexpr unsigned kPorts = 5;

Bytes reply(std::uint8_t versionHigh, std::uint8_t versionLow, std::uint8_t mode) {
    return {0xF0, 0x41, 0x42, 0x43, 0x44, 0x45, versionHigh, versionLow, mode, 0xF7};
}

// Five port pairs, every input listening, as a discovery pass leaves them.
struct Rig {
    VirtualClock clock;
    MemoryBackend backend{clock, clock};
    RunState state;
    InputHandler handler{clock};
    MidiPortSet ports{backend};

    Rig() {
        handler.attach(state, kModel);
        ports.setReceiver(&handler);
        for (unsigned k = 0; k < kPorts; ++k) backend.addPortPair({"port " + std::to_string(k)});
        ports.countDevices();
        for (unsigned k = 0; k < kPorts; ++k) EXPECT_TRUE(ports.openInput(k));
    }

    void deliver(unsigned input, Bytes bytes) {
        backend.inject(input, std::move(bytes));
        clock.advance(0us);
    }

    // True when a pacing request woke the clock: a waiting worker would run
    // at once instead of at its deadline.
    bool clockWasWoken() {
        const auto before = clock.now();
        clock.waitUntil(before + 1s);
        return clock.now() == before;
    }
};

// Only a device's answer counts: MIDI data in the version bytes and a mode
// that is normal or update. Anything else that merely matches the model is
// kept aside for one line in the log, and never shown as a version.
TEST(InputHandler, ProbeRepliesRecordPortsAndVersion) {
    const struct {
        const char* what;
        unsigned input;
        Bytes bytes;
        std::uint32_t updateInPort;
        std::uint32_t normalInPort;
        std::optional<std::uint32_t> version;  // of an answer heard
        std::uint32_t odd;                     // the odd reply kept aside
    } cases[] = {
        {"update mode on input 3", 3, reply(0x00, 0x65, 2), 4, 0, 101, 0},
        {"normal mode on input 0", 0, reply(0x09, 0x52, 1), 0, 1, 1234, 0},
        {"version 100: port kept", 2, reply(0x00, 0x64, 2), 3, 0, 100, 0},
        {"mode 3: no answer", 1, reply(0x00, 0x65, 3), 0, 0, {}, packOddReply(1, 0, 0x65, 3)},
        {"mode 0: no answer", 1, reply(0x00, 0x65, 0), 0, 0, {}, packOddReply(1, 0, 0x65, 0)},
        {"version high not MIDI data",
         4,
         reply(0x80, 0x65, 2),
         0,
         0,
         {},
         packOddReply(4, 0x80, 0x65, 2)},
        {"version low not MIDI data",
         4,
         reply(0x00, 0xE5, 1),
         0,
         0,
         {},
         packOddReply(4, 0, 0xE5, 1)},
        {"another model",
         3,
         {0xF0, 0x41, 0x42, 0x43, 0x44, 0x46, 0x00, 0x65, 0x02, 0xF7},
         0,
         0,
         {},
         0},
        {"one byte more",
         3,
         {0xF0, 0x41, 0x42, 0x43, 0x44, 0x45, 0x00, 0x65, 0x02, 0x00, 0xF7},
         0,
         0,
         {},
         0},
        {"empty delivery", 3, {}, 0, 0, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.deliver(c.input, c.bytes);
        EXPECT_EQ(rig.state.updateInPort.load(), c.updateInPort);
        EXPECT_EQ(rig.state.normalInPort.load(), c.normalInPort);
        EXPECT_EQ(rig.state.answersHeard.load(), c.version ? 1u : 0u);
        if (c.version) {
            EXPECT_EQ(rig.state.lastVersion.load(), *c.version);
        }
        EXPECT_EQ(rig.state.firstOddReply.load(), c.odd);
        EXPECT_EQ(rig.state.oddReplies.load(), c.odd != 0 ? 1u : 0u);
        EXPECT_EQ(rig.state.answeredInputs.load(), c.version ? 1u << c.input : 0u);
        EXPECT_EQ(rig.state.deviceSignal.load(), 0u);
    }
}

TEST(InputHandler, LaterReplyOverwritesTheEarlierPort) {
    const struct {
        const char* what;
        unsigned first;
        unsigned last;
    } cases[] = {{"input 1 then 4", 1, 4}, {"input 4 then 1", 4, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.deliver(c.first, reply(0x00, 0x65, 1));
        rig.deliver(c.last, reply(0x00, 0x65, 1));
        EXPECT_EQ(rig.state.normalInPort.load(), c.last + 1);
        EXPECT_EQ(rig.state.updateInPort.load(), 0u);
    }
}

// Pacing notes count only while writing, only exactly, and only from the
// input the device answered on: another device's notes must not pace it.
TEST(InputHandler, PacingNotesCountOnlyWhileWritingExactlyAndFromTheDevicesInput) {
    const struct {
        const char* what;
        WriteState writeState;
        Bytes bytes;
        DeviceSignal expected;
        unsigned input = 2;
    } cases[] = {
        {"NextNote while writing", WriteState::Writing, {0x90, 0x51, 0x54}, DeviceSignal::Next},
        {"ResendNote while writing", WriteState::Writing, {0x90, 0x61, 0x00}, DeviceSignal::Resend},
        {"NextNote from another input",
         WriteState::Writing,
         {0x90, 0x51, 0x54},
         DeviceSignal::None,
         3},
        {"ResendNote from another input",
         WriteState::Writing,
         {0x90, 0x61, 0x00},
         DeviceSignal::None,
         0},
        {"NextNote while idle", WriteState::Idle, {0x90, 0x51, 0x54}, DeviceSignal::None},
        {"NextNote when done", WriteState::Done, {0x90, 0x51, 0x54}, DeviceSignal::None},
        {"ResendNote while idle", WriteState::Idle, {0x90, 0x61, 0x00}, DeviceSignal::None},
        {"other velocity", WriteState::Writing, {0x90, 0x51, 0x00}, DeviceSignal::None},
        {"Note Off for the resend key",
         WriteState::Writing,
         {0x80, 0x61, 0x00},
         DeviceSignal::None},
        {"channel 2", WriteState::Writing, {0x91, 0x51, 0x54}, DeviceSignal::None},
        {"two bytes of NextNote", WriteState::Writing, {0x90, 0x51}, DeviceSignal::None},
        {"two bytes of ResendNote: no third byte of 00",
         WriteState::Writing,
         {0x90, 0x61},
         DeviceSignal::None},
        {"NextNote with a byte more",
         WriteState::Writing,
         {0x90, 0x51, 0x54, 0x00},
         DeviceSignal::None},
        {"NextNote inside SysEx",
         WriteState::Writing,
         {0xF0, 0x90, 0x51, 0x54, 0xF7},
         DeviceSignal::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        storeWriteState(rig.state, c.writeState);
        rig.state.pacingInput.store(3);  // input 2 answered
        rig.deliver(c.input, c.bytes);
        EXPECT_EQ(static_cast<DeviceSignal>(rig.state.deviceSignal.load()), c.expected);
        EXPECT_EQ(rig.clockWasWoken(), c.expected != DeviceSignal::None);
        EXPECT_EQ(rig.state.updateInPort.load() + rig.state.normalInPort.load(), 0u);
    }
}

TEST(InputHandler, ResendAfterNextReplacesTheRequest) {
    Rig rig;
    storeWriteState(rig.state, WriteState::Writing);
    rig.state.pacingInput.store(1);
    rig.deliver(0, {0x90, 0x51, 0x54});
    rig.deliver(0, {0x90, 0x61, 0x00});
    EXPECT_EQ(takeSignal(rig.state), DeviceSignal::Resend);
}

// Each reply is stamped with the Probe window it came in; one that comes
// while no window is open is counted late, so discovery never takes it for an
// answer on the output it probes next.
TEST(InputHandler, RepliesAreStampedWithTheirProbeWindowOrCountedLate) {
    Rig rig;
    rig.state.probeWindow.store(7);
    rig.clock.advance(3ms);
    rig.deliver(1, reply(0x00, 0x65, 2));
    EXPECT_EQ(rig.state.updateReplyWindow.load(), 7u);
    EXPECT_EQ(rig.state.updateInPort.load(), 2u);
    EXPECT_EQ(rig.state.lateReplies.load(), 0u);
    EXPECT_EQ(rig.state.lastAnswerAt.load(), 3000);

    rig.state.probeWindow.store(0);  // the worker has tested and closed it
    rig.clock.advance(2ms);
    rig.deliver(2, reply(0x00, 0x65, 1));
    EXPECT_EQ(rig.state.normalReplyWindow.load(), 0u);
    EXPECT_EQ(rig.state.normalInPort.load(), 3u) << "the port is recorded all the same";
    EXPECT_EQ(rig.state.lateReplies.load(), 1u);
    EXPECT_EQ(rig.state.lateReplyAt.load(), 5000);

    rig.deliver(2, reply(0x00, 0x65, 3));  // a mode of no use is no reply
    rig.deliver(2, {0xF0, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x00, 0x65, 0x02, 0xF7});
    EXPECT_EQ(rig.state.lateReplies.load(), 1u);
}

TEST(InputHandler, NothingArrivesBeforeItIsAttached) {
    VirtualClock clock;
    MemoryBackend backend{clock, clock};
    InputHandler handler{clock};
    handler.onInput(0, reply(0x00, 0x65, 2));  // no state yet: dropped, not a crash
    RunState state;
    handler.attach(state, kModel);
    handler.onInput(40, reply(0x00, 0x65, 2));  // beyond the inputs told apart
    EXPECT_EQ(state.answersHeard.load(), 0u);
    handler.onInput(0, reply(0x00, 0x65, 2));
    EXPECT_EQ(state.updateInPort.load(), 1u);
}

}  // namespace
}  // namespace vantrel
