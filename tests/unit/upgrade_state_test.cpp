/*
 * Tests resetUpgradeState on an UpgradeState left as a completed run leaves it. The per-run fields
 * (packets sent, write state, device signal, port indexes, discovery flags) return to zero, Idle
 * or None. The loaded file (model id, file version, image, length and packet count) is kept, and
 * the status sink gets exactly one event. The second test repeats the signal-cell cases on
 * UpgradeState: the latest store is taken once, then None.
 */
#include "engine/upgrade_state.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/recording_status.h"

namespace vantrel {
namespace {

using Event = RecordingStatus::Event;
using Kind = RecordingStatus::Kind;

TEST(UpgradeState, ResetClearsTheRunAndKeepsTheLoadedFile) {
    UpgradeState s;
    s.modelId = {'A', 'B', 'C', 'D', 'E'};
    s.fileVersion = {'1', '0', '0'};
    // 29 image bytes need 2 packets of 28, matching totalPackets below.
    s.image = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
               16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};
    s.imageLength = 29;
    s.totalPackets = 2;
    // As a completed run leaves it.
    s.packetsSent = 2;
    // Done, with both packets sent and a signal still in the cell, as a finished run leaves it.
    storeWriteState(s, WriteState::Done);
    storeSignal(s, DeviceSignal::Next);
    s.normalInPort = 3;
    s.updateInPort = 4;
    s.updateOutPort = 5;
    s.discoveryFlags = kTakenNormal | kTakenUpdate;
    const auto image = s.image;
    RecordingStatus status;

    // status records every event the reset reports.
    resetUpgradeState(s, status);

    EXPECT_EQ(s.packetsSent, 0u);
    EXPECT_EQ(loadWriteState(s), WriteState::Idle);
    EXPECT_EQ(s.deviceSignal.load(), static_cast<std::uint32_t>(DeviceSignal::None));
    EXPECT_EQ(s.normalInPort.load(), 0u);
    EXPECT_EQ(s.updateInPort.load(), 0u);
    EXPECT_EQ(s.updateOutPort, 0u);
    EXPECT_EQ(s.discoveryFlags, 0u);

    EXPECT_EQ(s.modelId, (ModelId{'A', 'B', 'C', 'D', 'E'}));
    EXPECT_EQ(s.fileVersion, (VersionChars{'1', '0', '0'}));
    EXPECT_EQ(s.image, image);
    EXPECT_EQ(s.imageLength, 29u);
    EXPECT_EQ(s.totalPackets, 2u);
    EXPECT_TRUE(hasImage(s));

    // Position 0 only: the bar keeps the range the last load gave it.
    EXPECT_EQ(status.events(), (std::vector<Event>{{Kind::ProgressPos, {}, 0}}));
}

TEST(UpgradeState, TakeSignalYieldsTheLatestStoreOnce) {
    struct Case {
        const char* what;
        std::vector<DeviceSignal> stored;
        DeviceSignal taken;
    };
    const Case cases[] = {
        {"nothing stored", {}, DeviceSignal::None},
        {"one next", {DeviceSignal::Next}, DeviceSignal::Next},
        {"one resend", {DeviceSignal::Resend}, DeviceSignal::Resend},
        {"next then resend: the later counts",
         {DeviceSignal::Next, DeviceSignal::Resend},
         DeviceSignal::Resend},
        {"resend then next: the later counts",
         {DeviceSignal::Resend, DeviceSignal::Next},
         DeviceSignal::Next},
        {"two nexts make one", {DeviceSignal::Next, DeviceSignal::Next}, DeviceSignal::Next},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UpgradeState s;
        for (DeviceSignal sig : c.stored) storeSignal(s, sig);
        EXPECT_EQ(takeSignal(s), c.taken);
        EXPECT_EQ(takeSignal(s), DeviceSignal::None) << "a take clears the cell";
    }
}

}  // namespace
}  // namespace vantrel
