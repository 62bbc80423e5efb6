#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/protocol.h"
#include "engine/recording_status.h"
#include "engine/upgrade_state.h"
#include "engine/virtual_clock.h"
#include "sim/memory_backend.h"
#include "midi/port_set.h"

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
    UpgradeState state;
    RecordingStatus status;
    MidiPortSet ports{backend, state, status, clock};

    Rig() {
        state.modelId = kModel;
        for (unsigned k = 0; k < kPorts; ++k) backend.addPortPair({"port " + std::to_string(k)});
        ports.countDevices();
        for (unsigned k = 0; k < kPorts; ++k) EXPECT_TRUE(ports.openInput(k));
    }

    void deliver(unsigned input, Bytes bytes) {
        backend.inject(input, std::move(bytes));
        clock.advance(0us);
    }

    std::vector<std::string> versionTexts() const {
        std::vector<std::string> texts;
        for (const auto& e : status.events())
            if (e.kind == RecordingStatus::Kind::DeviceVersion) texts.push_back(e.text);
        return texts;
    }

    // True when a pacing request woke the clock: a waiting worker would run
    // at once instead of at its deadline.
    bool clockWasWoken() {
        const auto before = clock.now();
        clock.waitUntil(before + 1s);
        return clock.now() == before;
    }
};

TEST(PortSetInput, ProbeRepliesRecordPortsAndVersion) {
    const struct {
        const char* what;
        unsigned input;
        Bytes bytes;
        std::uint32_t updateInPort;
        std::uint32_t normalInPort;
        std::vector<std::string> texts;
    } cases[] = {
        {"update mode on input 3", 3, reply(0x00, 0x65, 2), 4, 0, {"1.01"}},
        {"normal mode on input 0", 0, reply(0x09, 0x52, 1), 0, 1, {"12.34"}},
        {"version 100: port kept, no text", 2, reply(0x00, 0x64, 2), 3, 0, {}},
        {"mode 3: text, no port", 1, reply(0x00, 0x65, 3), 0, 0, {"1.01"}},
        {"mode 0: text, no port", 1, reply(0x00, 0x65, 0), 0, 0, {"1.01"}},
        {"another model",
         3,
         {0xF0, 0x41, 0x42, 0x43, 0x44, 0x46, 0x00, 0x65, 0x02, 0xF7},
         0,
         0,
         {}},
        {"one byte more",
         3,
         {0xF0, 0x41, 0x42, 0x43, 0x44, 0x45, 0x00, 0x65, 0x02, 0x00, 0xF7},
         0,
         0,
         {}},
        {"empty delivery", 3, {}, 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.deliver(c.input, c.bytes);
        EXPECT_EQ(rig.state.updateInPort.load(), c.updateInPort);
        EXPECT_EQ(rig.state.normalInPort.load(), c.normalInPort);
        EXPECT_EQ(rig.versionTexts(), c.texts);
        EXPECT_EQ(rig.state.deviceSignal.load(), 0u);
    }
}

TEST(PortSetInput, LaterReplyOverwritesTheEarlierPort) {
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

TEST(PortSetInput, PacingNotesCountOnlyWhileWritingAndOnlyExactly) {
    const struct {
        const char* what;
        WriteState writeState;
        Bytes bytes;
        DeviceSignal expected;
    } cases[] = {
        {"NextNote while writing", WriteState::Writing, {0x90, 0x51, 0x54}, DeviceSignal::Next},
        {"ResendNote while writing", WriteState::Writing, {0x90, 0x61, 0x00}, DeviceSignal::Resend},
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
        rig.deliver(2, c.bytes);
        EXPECT_EQ(static_cast<DeviceSignal>(rig.state.deviceSignal.load()), c.expected);
        EXPECT_EQ(rig.clockWasWoken(), c.expected != DeviceSignal::None);
        EXPECT_EQ(rig.state.updateInPort.load() + rig.state.normalInPort.load(), 0u);
    }
}

TEST(PortSetInput, ResendAfterNextReplacesTheRequest) {
    Rig rig;
    storeWriteState(rig.state, WriteState::Writing);
    rig.deliver(0, {0x90, 0x51, 0x54});
    rig.deliver(4, {0x90, 0x61, 0x00});
    EXPECT_EQ(takeSignal(rig.state), DeviceSignal::Resend);
}

TEST(PortSetPorts, SendLongReportsWhetherAnythingWentOut) {
    VirtualClock clock;
    MemoryBackend backend{clock, clock};
    UpgradeState state;
    RecordingStatus status;
    MidiPortSet ports{backend, state, status, clock};
    backend.addPortPair({"good"});
    backend.addPortPair({.name = "refusing", .sendFails = true});
    ports.countDevices();
    const Bytes probe = {0xF0, 0x41, 0x42, 0x43, 0x44, 0x45, 0x00, 0x00, 0xF7};

    EXPECT_EQ(ports.sendLong(probe), -1) << "no output open";
    ASSERT_TRUE(ports.openOutput(1));
    EXPECT_EQ(ports.sendLong(probe), -1) << "output refuses";
    EXPECT_TRUE(backend.sent().empty());

    ports.closeOutput();
    ASSERT_TRUE(ports.openOutput(0));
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
    UpgradeState state;
    RecordingStatus status;
    MidiPortSet ports{backend, state, status, clock};
    for (unsigned k = 0; k < 12; ++k)
        backend.addPortPair({.name = "port " + std::to_string(k), .inputOpens = k != 5});

    const auto counts = ports.countDevices();
    EXPECT_EQ(counts.inputs, 12u);
    EXPECT_EQ(counts.outputs, 12u);

    ports.closeInputs();
    ports.closeOutput();
    EXPECT_EQ(backend.closeCalls(), 0u) << "closing empty slots must not reach the backend";

    EXPECT_FALSE(ports.openInput(MidiPortSet::kInputSlots));
    EXPECT_EQ(backend.openCalls(), 0u) << "a device beyond the slots must not be opened";
    EXPECT_FALSE(ports.openInput(5)) << "a port that refuses to open";

    ASSERT_TRUE(ports.openInput(2));
    ASSERT_TRUE(ports.openInput(7));
    ports.closeInputs();
    EXPECT_EQ(backend.closeCalls(), 2u);
    EXPECT_FALSE(backend.inputIsOpen(2));
    EXPECT_FALSE(backend.inputIsOpen(7));

    // A reply to a closed input is lost, not delivered late.
    backend.inject(2, reply(0x00, 0x65, 2));
    clock.advance(0us);
    EXPECT_EQ(state.updateInPort.load(), 0u);
}

TEST(PortSetPorts, GoingAwayClosesItsPorts) {
    VirtualClock clock;
    MemoryBackend backend{clock, clock};
    UpgradeState state;
    RecordingStatus status;
    backend.addPortPair({"device"});
    {
        MidiPortSet ports{backend, state, status, clock};
        ports.countDevices();
        ASSERT_TRUE(ports.openInput(0));
        ASSERT_TRUE(ports.openOutput(0));
    }
    EXPECT_FALSE(backend.inputIsOpen(0));
    EXPECT_FALSE(backend.outputIsOpen(0));
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// Each reply is stamped with the Probe window it came in; one that comes
// while no window is open is counted late, so discovery never takes it for an
// answer on the output it probes next.
TEST(PortSetInput, RepliesAreStampedWithTheirProbeWindowOrCountedLate) {
    Rig rig;
    rig.state.probeWindow.store(7);
    rig.deliver(1, reply(0x00, 0x65, 2));
    EXPECT_EQ(rig.state.updateReplyWindow.load(), 7u);
    EXPECT_EQ(rig.state.updateInPort.load(), 2u);
    EXPECT_EQ(rig.state.lateReplies.load(), 0u);

    rig.state.probeWindow.store(0);  // the worker has tested and closed it
    rig.deliver(2, reply(0x00, 0x65, 1));
    EXPECT_EQ(rig.state.normalReplyWindow.load(), 0u);
    EXPECT_EQ(rig.state.normalInPort.load(), 3u) << "the port is recorded all the same";
    EXPECT_EQ(rig.state.lateReplies.load(), 1u);

    rig.deliver(2, reply(0x00, 0x65, 3));  // a mode of no use is no reply
    rig.deliver(2, {0xF0, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x00, 0x65, 0x02, 0xF7});
    EXPECT_EQ(rig.state.lateReplies.load(), 1u);
}

TEST(PortSetInput, FailuresKeepTheBackendsReason) {
    VirtualClock clock;
    MemoryBackend backend{clock, clock};
    UpgradeState state;
    RecordingStatus status;
    MidiPortSet ports{backend, state, status, clock};
    backend.addPortPair({"dead", /*inputOpens=*/false, /*outputOpens=*/false});
    ports.countDevices();

    EXPECT_FALSE(ports.openInput(0));
    EXPECT_EQ(ports.lastError(), "input 'dead' refused to open");
    EXPECT_FALSE(ports.openOutput(0));
    EXPECT_EQ(ports.lastError(), "output 'dead' refused to open");
    EXPECT_EQ(ports.sendLong(Bytes{0xF0, 0xF7}), -1);
    EXPECT_EQ(ports.lastError(), "no MIDI output is open");
    EXPECT_FALSE(ports.openInput(MidiPortSet::kInputSlots));
    EXPECT_NE(ports.lastError().find("beyond"), std::string::npos);
}

}  // namespace
}  // namespace vantrel
