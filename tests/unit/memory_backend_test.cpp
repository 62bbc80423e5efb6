/*
 * Tests the in-memory MIDI backend. A device attached to one port pair answers a probe after its
 * configured delay, an echo port sends back what it gets, and input only reaches open inputs. The
 * first two tests move time by hand with a VirtualClock that is both scheduler and clock, so
 * nothing arrives outside clock.advance. The last test uses the system clock and a thread
 * scheduler, and wires the backend to MidiPortSet, InputHandler and RunState the way the engine
 * does.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/input_handler.h"
#include "engine/protocol.h"
#include "engine/recording_status.h"
#include "engine/run_state.h"
#include "engine/system_clock.h"
#include "engine/thread_scheduler.h"
#include "engine/virtual_clock.h"
#include "midi/port_set.h"
#include "sim/memory_backend.h"

namespace vantrel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Both are framed as MIDI system-exclusive messages, F0 to F7, and carry the five model bytes that
// the device config below uses; kUpdateReply is the answer the attached device is expected to
// give.
const Bytes kProbe = {0xF0, 0x41, 0x42, 0x43, 0x44, 0x45, 0x00, 0x00, 0xF7};
const Bytes kUpdateReply = {0xF0, 0x41, 0x42, 0x43, 0x44, 0x45, 0x00, 0x65, 0x02, 0xF7};

// One delivery as a receiver saw it; the defaulted equality lets a whole list be compared with the
// expected deliveries at once.
struct Heard {
    Clock::TimePoint at;
    unsigned input;
    Bytes bytes;
    bool operator==(const Heard&) const = default;
};

// Version 101 is what the cross-thread test later expects to find in lastVersion.
DeviceConfig deviceAnsweringAfter(Clock::Duration delay) {
    DeviceConfig config;
    config.modelId = {0x41, 0x42, 0x43, 0x44, 0x45};
    config.firmwareVersion = 101;
    config.replyDelay = delay;
    return config;
}

TEST(MemoryBackend, DeviceAnswersAfterItsDelayAndOnlyToAnOpenInput) {
    VirtualClock clock;
    // The virtual clock serves as both scheduler and clock, so a delayed answer is delivered only
    // once advance reaches its due time.
    MemoryBackend backend{clock, clock};
    backend.addPortPair({"other"});
    backend.addPortPair({"device"});
    // Output 1 and input 1 belong to the device, so a probe sent on output 0 reaches nothing.
    backend.attachDevice(deviceAnsweringAfter(20ms), 1, 1);
    std::vector<Heard> heard;
    auto record = [&](unsigned input, std::span<const std::uint8_t> bytes) {
        heard.push_back({clock.now(), input, {bytes.begin(), bytes.end()}});
    };
    ASSERT_TRUE(backend.openInput(0, record));
    ASSERT_TRUE(backend.openInput(1, record));

    ASSERT_TRUE(backend.openOutput(0));
    ASSERT_TRUE(backend.send(kProbe));
    clock.advance(100ms);
    EXPECT_TRUE(heard.empty()) << "a device hears only its own output";

    ASSERT_TRUE(backend.openOutput(1));
    EXPECT_FALSE(backend.outputIsOpen(0)) << "one output at a time";
    const auto sentAt = clock.now();
    ASSERT_TRUE(backend.send(kProbe));
    // 19 ms is one short of the delay, so the answer must land on exactly the 20th.
    clock.advance(19ms);
    EXPECT_TRUE(heard.empty());
    clock.advance(1ms);
    EXPECT_EQ(heard, (std::vector<Heard>{{sentAt + 20ms, 1, kUpdateReply}}));

    // Closed when the answer comes: lost, and not delivered on reopening.
    heard.clear();
    ASSERT_TRUE(backend.send(kProbe));
    clock.advance(10ms);
    // Sent at t and closed at t+10 ms; the next advance falls due at t+20 ms, before the reopen
    // below.
    backend.closeInput(1);
    clock.advance(10ms);
    ASSERT_TRUE(backend.openInput(1, record));
    clock.advance(100ms);
    EXPECT_TRUE(heard.empty());

    // The log keeps every send, including the one nobody heard, with its output and time.
    ASSERT_EQ(backend.sent().size(), 3u);
    EXPECT_EQ(backend.sent()[0].output, 0u);
    EXPECT_EQ(backend.sent()[1].output, 1u);
    EXPECT_EQ(backend.sent()[1].at, sentAt);
}

TEST(MemoryBackend, EchoPortSendsBackOnTheSameNumber) {
    VirtualClock clock;
    MemoryBackend backend{clock, clock};
    backend.addPortPair({"plain"});
    backend.addPortPair({.name = "loop", .echo = true});
    std::vector<Heard> heard;
    auto record = [&](unsigned input, std::span<const std::uint8_t> bytes) {
        heard.push_back({clock.now(), input, {bytes.begin(), bytes.end()}});
    };
    ASSERT_TRUE(backend.openInput(0, record));
    ASSERT_TRUE(backend.openInput(1, record));

    ASSERT_TRUE(backend.openOutput(0));
    ASSERT_TRUE(backend.send(kProbe));
    ASSERT_TRUE(backend.openOutput(1));
    ASSERT_TRUE(backend.send(kProbe));
    // Advancing by zero runs what is already due: the echo port answers at once, and the plain
    // port returns nothing.
    clock.advance(0us);
    EXPECT_EQ(heard, (std::vector<Heard>{{clock.now(), 1, kProbe}}));
}

// The engine's arrangement with real time: sends from one thread, the device
// answering from the scheduler's thread, inputs closed while answers arrive.
TEST(MemoryBackend, AnswersCrossThreadsSafely) {
    SystemClock clock;
    ThreadScheduler scheduler;
    MemoryBackend backend{scheduler, clock};
    RunState state;
    InputHandler handler{clock};
    handler.attach(state, {0x41, 0x42, 0x43, 0x44, 0x45});
    MidiPortSet ports{backend};
    ports.setReceiver(&handler);
    backend.addPortPair({"device"});
    backend.attachDevice(deviceAnsweringAfter(1ms), 0, 0);
    ports.countDevices();
    ASSERT_TRUE(ports.openInput(0));
    ASSERT_TRUE(ports.openOutput(0));

    std::thread worker([&] {
        ASSERT_EQ(ports.sendLong(kProbe), 0);
        const auto deadline = clock.now() + 5s;
        while (state.updateInPort.load() == 0 && clock.now() < deadline)
            clock.waitUntil(std::min(deadline, clock.now() + 10ms));
    });
    worker.join();
    // The wait loop treats 0 as no answer yet; the device on pair 0 is expected to read back as 1.
    EXPECT_EQ(state.updateInPort.load(), 1u);
    EXPECT_EQ(state.lastVersion.load(), 101u);

    // Notes keep coming while the inputs close; none may reach a closed slot.
    storeWriteState(state, WriteState::Writing);
    state.pacingInput.store(1);
    for (int k = 0; k < 200; ++k) backend.inject(0, {0x90, 0x51, 0x54});
    ports.closeInputs();
    // Any signal raised before or while closing is cleared here, so a signal seen later can only
    // come from a delivery after closeInputs.
    takeSignal(state);
    for (int k = 0; k < 50; ++k) backend.inject(0, {0x90, 0x51, 0x54});
    // Deliveries are in order of due time; one injected now comes after all above.
    std::atomic<bool> drained{false};
    scheduler.schedule(0us, [&] {
        drained = true;
        // wake ends the main thread's current wait at once instead of at its 10 ms step.
        clock.wake();
    });
    const auto deadline = clock.now() + 5s;
    while (!drained && clock.now() < deadline) clock.waitUntil(clock.now() + 10ms);
    ASSERT_TRUE(drained);
    EXPECT_EQ(takeSignal(state), DeviceSignal::None);
}

}  // namespace
}  // namespace vantrel
