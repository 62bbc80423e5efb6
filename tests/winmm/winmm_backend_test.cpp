/*
 * Each test first adds devices to the fake driver and then gets the backend from the fixture's
 * make(). Traffic goes in with driver.inject or out with the backend's send. Incoming messages are
 * checked through the Inbox handler, outgoing ones through the driver's played() log.
 * driver.waitIdle and stats() then show that nothing is still in flight and nothing was lost or
 * left open.
 */
#include "midi/winmm/winmm_backend.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "midi/winmm/input_event_queue.h"
#include "midi/winmm/winmm_output.h"
#include "tests/winmm/backend_fixture.h"

// The WinMM backend's contract against the fake driver linked in place of
// winmm.dll: device names, messages exact both ways, room for the receive
// buffers while short messages pile up, and a send the driver never finishes.

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using winmm_test::Bytes;
using winmm_test::Gate;
using winmm_test::Inbox;
using winmm_test::kDeliveryTimeout;
using winmm_test::sysEx;
using winmm_test::WinMmBackendTest;

TEST_F(WinMmBackendTest, ListsDevicesUnderTheirCapabilityNamesInUtf8) {
    driver.addInput({L"USB MIDI In"});
    driver.addInput({L"Ger\u00e4t \u00c4 2"});
    driver.addOutput({L"USB MIDI Out"});
    // Forty characters, so the listed name must come back cut.
    driver.addOutput({std::wstring(40, L'x')});
    WinMmBackend& b = make();

    EXPECT_EQ(b.name(), "winmm");
    EXPECT_EQ(b.roundTripLatency(), 0us);
    // ä (U+00E4) must become the UTF-8 bytes C3 A4, and Ä (U+00C4) must become C3 84.
    EXPECT_EQ(b.inputNames(), (std::vector<std::string>{"USB MIDI In", "Ger\xC3\xA4t \xC3\x84 2"}));
    // WinMM keeps 31 characters of a name.
    EXPECT_EQ(b.outputNames(), (std::vector<std::string>{"USB MIDI Out", std::string(31, 'x')}));

    // The device goes at the driver, but the backend's names only change when refresh reads the
    // list again. After that the remaining input is number 0.
    driver.removeInput(0);
    EXPECT_EQ(b.inputNames().size(), 2u) << "the list is a snapshot";
    b.refresh();
    EXPECT_EQ(b.inputNames(), (std::vector<std::string>{"Ger\xC3\xA4t \xC3\x84 2"}));
}

struct Incoming {
    const char* what;
    Bytes bytes;
};

// Covers short messages of one, two and three bytes, and SysEx below, at and above the 256-byte
// receive buffer. Worked: 600 bytes fill buffers of 256, 256 and 88.
std::vector<Incoming> incomingMessages() {
    return {
        {"a Note On with velocity 0 stays a Note On", {0x90, 0x3C, 0x00}},
        {"Note Off", {0x80, 0x3C, 0x40}},
        {"control change", {0xB3, 0x07, 0x64}},
        {"program change: two bytes", {0xC0, 0x05}},
        {"channel pressure: two bytes", {0xD1, 0x22}},
        {"pitch bend", {0xE0, 0x00, 0x40}},
        {"song position: three bytes", {0xF2, 0x01, 0x02}},
        {"timing clock: one byte", {0xF8}},
        {"a SysEx the size of a ProbeReply", sysEx(10, 1)},
        {"a SysEx that fills one buffer exactly", sysEx(256, 2)},
        {"a SysEx over three buffers", sysEx(600, 3)},
    };
}

TEST_F(WinMmBackendTest, DeliversEachIncomingMessageExactlyWithItsInputNumber) {
    for (int k = 0; k < 3; ++k) driver.addInput({L"In " + std::to_wstring(k)});
    WinMmBackend& b = make();
    for (unsigned k = 0; k < 3; ++k) ASSERT_TRUE(b.openInput(k, inbox.handler())) << b.lastError();

    std::size_t expected = 0;
    for (const Incoming& message : incomingMessages()) {
        SCOPED_TRACE(message.what);
        // Every message goes to the middle of three open inputs, so the delivered number has to be
        // that input's own number.
        driver.inject(1, message.bytes);
        // waitFor counts all deliveries so far, so the count expected grows by one for each
        // message.
        ASSERT_TRUE(inbox.waitFor(++expected));
        EXPECT_EQ(inbox.items().back(), (Inbox::Delivery{1, message.bytes}));
    }
    ASSERT_TRUE(driver.waitIdle(kDeliveryTimeout));
    // Once the driver is idle the total must still match, so a message split into two deliveries
    // or delivered twice would show up here.
    EXPECT_EQ(inbox.items().size(), expected);
    EXPECT_EQ(driver.stats().lostMessages, 0u);
}

TEST_F(WinMmBackendTest, MessagesRightBehindEachOtherAreAllReceived) {
    driver.addInput({L"In"});
    WinMmBackend& b = make();
    ASSERT_TRUE(b.openInput(0, inbox.handler())) << b.lastError();

    // A device answering with two SysEx and a note in a row: the driver fills
    // buffers faster than any one buffer comes back to it.
    const std::vector<Bytes> burst = {sysEx(11, 4), sysEx(10, 5), {0x90, 0x3C, 0x7F}, sysEx(10, 6)};
    // Injected with no delay, all four reach the driver together, so it needs several buffers
    // queued at once. Too few would show up as lostMessages.
    for (const Bytes& bytes : burst) driver.inject(0, bytes);

    ASSERT_TRUE(inbox.waitFor(burst.size()));
    std::vector<Inbox::Delivery> expected;
    for (const Bytes& bytes : burst) expected.push_back({0, bytes});
    EXPECT_EQ(inbox.items(), expected);
    EXPECT_EQ(driver.stats().lostMessages, 0u);
}

TEST_F(WinMmBackendTest, AFloodOfShortMessagesLeavesRoomForTheReceiveBuffers) {
    driver.addInput({L"In"});
    WinMmBackend& b = make();
    Gate gate;
    auto record = inbox.handler();
    ASSERT_TRUE(b.openInput(0, [&](unsigned number, std::span<const std::uint8_t> bytes) {
        gate.holdFirst();
        record(number, bytes);
    }));

    driver.inject(0, {0x90, 0x01, 0x7F});
    // The first delivery is now held inside the handler, so everything injected next has to wait
    // in the backend.
    ASSERT_TRUE(gate.waitEntered());
    // The delivery thread is held: all this piles up in the hand-over ring.
    for (std::size_t k = 0; k < 2 * winmm::InputEventQueue::kCapacity; ++k)
        driver.inject(0, {0xB0, 0x01, static_cast<std::uint8_t>(k & 0x7F)});
    const Bytes reply = sysEx(10, 15);
    driver.inject(0, reply);
    // Waiting for the driver before releasing the gate makes sure all of it was handed over while
    // delivery was still held.
    ASSERT_TRUE(driver.waitIdle(kDeliveryTimeout));
    gate.release();

    // The reply was injected last, so it must be the last delivery.
    EXPECT_TRUE(inbox.waitUntil([&reply](const std::vector<Inbox::Delivery>& items) {
        return !items.empty() && items.back().bytes == reply;
    }));
    EXPECT_GT(b.droppedMessages(), 0u);
}

TEST_F(WinMmBackendTest, SendsEachMessageExactlyAndReturnsOnlyWhenTheDriverIsDone) {
    // With 2 ms per long message, a send that came back before the play ended would be caught by
    // the check below.
    driver.reset({.playTime = 2ms});
    driver.addOutput({L"Other"});
    driver.addOutput({L"Target"});
    WinMmBackend& b = make();
    ASSERT_TRUE(b.openOutput(1)) << b.lastError();

    const std::vector<Bytes> messages = {
        sysEx(10, 7), {0x90, 0x3C, 0x00}, {0xC0, 0x05}, sysEx(300, 8), {0xF8},
    };
    for (const Bytes& message : messages) {
        ASSERT_TRUE(b.send(message)) << b.lastError();
        // Only SysEx is played over time as a long message, so only for those must played()
        // already end with the message when send returns.
        if (message.front() == 0xF0) {
            EXPECT_EQ(driver.played(1).back(), message)
                << "send returned before the driver was done";
        }
    }
    ASSERT_TRUE(driver.waitIdle(kDeliveryTimeout));
    EXPECT_EQ(driver.played(1), messages);
    // Output 0 was never opened, so the device number given to openOutput must reach the driver
    // unchanged.
    EXPECT_TRUE(driver.played(0).empty());
    // Unpreparing a message still playing is answered with MIDIERR_STILLPLAYING and counted. At
    // least one count means some send went on waiting past that answer.
    EXPECT_GE(driver.stats().outputUnprepareWhilePlaying, 1u) << "the wait was never exercised";
}

TEST_F(WinMmBackendTest, OpeningAnOutputClosesThePreviousOne) {
    driver.addOutput({L"First"});
    driver.addOutput({L"Second"});
    WinMmBackend& b = make();
    ASSERT_TRUE(b.openOutput(0));
    ASSERT_TRUE(b.openOutput(1));
    // Only one handle is open at the driver after the second open, and the send below lands on
    // output 1.
    EXPECT_EQ(driver.stats().openOutputs, 1u);
    ASSERT_TRUE(b.send(sysEx(10, 9)));
    EXPECT_TRUE(driver.played(0).empty());
    EXPECT_EQ(driver.played(1).size(), 1u);
    b.closeOutput();
    EXPECT_EQ(driver.stats().openOutputs, 0u);
}

TEST_F(WinMmBackendTest, ASendTheDriverNeverFinishesIsGivenUp) {
    // A one-hour play time means the driver never reports done during the test, so send has to
    // give up on its own.
    driver.reset({.playTime = std::chrono::hours(1)});
    driver.addOutput({L"Stuck"});
    WinMmBackend& b = make();
    ASSERT_TRUE(b.openOutput(0));

    const Bytes message = sysEx(10, 16);
    EXPECT_FALSE(b.send(message));
    // The time-out in the text comes from sendTimeout for this message's length, so the reported
    // time and the size of the message agree.
    EXPECT_EQ(b.lastError(), "MIDI output 'Stuck' did not finish sending within " +
                                 std::to_string(winmm::sendTimeout(message.size()).count()) +
                                 " ms");
    // Nothing counts as played, because the play never finished.
    EXPECT_TRUE(driver.played(0).empty());
    b.closeOutput();
    // Closing still releases the handle even though a send was abandoned mid-play.
    EXPECT_EQ(driver.stats().openOutputs, 0u);
}
}  // namespace
}  // namespace vantrel
