/*
 * Runs UpgradeRun::onStartUpgrade on a separate thread against a simulated device, on real time
 * through SystemClock and ThreadScheduler. ThreadedRig builds the whole chain and a patterned
 * image. One case checks that the image arrives byte for byte and the run reaches its last line
 * and packet. The other schedules requestCancel from the scheduler and checks that it ends the
 * waiting worker long before the stall time-out.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "engine/loaded_image.h"
#include "engine/protocol.h"
#include "engine/recording_status.h"
#include "engine/run_state.h"
#include "engine/scheduler.h"
#include "engine/system_clock.h"
#include "engine/thread_scheduler.h"
#include "engine/upgrade.h"
#include "midi/port_set.h"
#include "sim/device_model.h"
#include "sim/memory_backend.h"

// The run on its own thread against a device that answers from another
// thread, on real time: exercises the shared cells and the wake-up. Built
// under ThreadSanitizer too.

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Members are built in declaration order, and backend, ports and run take references to members
// above them, so this order must stay.
struct ThreadedRig {
    SystemClock clock;
    ThreadScheduler scheduler;
    RecordingStatus status;
    LoadedImage image;
    MemoryBackend backend{scheduler, clock};
    MidiPortSet ports{backend};
    UpgradeRun run{ports, status, clock};

    explicit ThreadedRig(std::size_t size) {
        std::vector<std::uint8_t> body(size);
        // k * 13 + 7 kept to a byte gives 7, 20, 33 and so on, wrapping at 256, so a shifted or
        // lost byte changes the received image.
        for (std::size_t k = 0; k < size; ++k) body[k] = static_cast<std::uint8_t>(k * 13 + 7);
        image = makeLoadedImage(ModelId{{'A', 'B', 'C', 'D', 'E'}}, std::move(body));
    }

    RunOutcome runOnWorker() {
        RunOutcome outcome = RunOutcome::NotStarted;
        // outcome is written only by the worker, and the join before the return orders that write
        // before the read.
        std::thread worker([&] { outcome = run.onStartUpgrade(image); });
        worker.join();
        return outcome;
    }
};

TEST(ThreadedRun, WholeImageReachesADeviceAnsweringFromAnotherThread) {
    ThreadedRig rig(5000);
    DeviceConfig config;
    config.resendEvery = 5;
    const unsigned n = rig.backend.addPortPair({"device"});
    DeviceModel& device = rig.backend.attachDevice(config, n, n);

    EXPECT_EQ(rig.runOnWorker(), RunOutcome::Updated);
    EXPECT_EQ(device.image(), rig.image.body);
    EXPECT_EQ(rig.status.logLines().back(), "The End!");
    EXPECT_EQ(rig.status.progressPositions().back(), rig.image.totalPackets);
}

TEST(ThreadedRun, CancelFromAnotherThreadWakesTheWaitingWorker) {
    ThreadedRig rig(5000);
    // With a 30 s stall time-out, finishing under the 20 s bound below can only come from the
    // cancel.
    rig.run.setSettings({30s});
    DeviceConfig config;
    // The device stops answering early, so the worker is left waiting on a reply when the cancel
    // arrives.
    config.silentAfter = 3;
    const unsigned n = rig.backend.addPortPair({"device"});
    rig.backend.attachDevice(config, n, n);
    // requestCancel runs on the scheduler's thread after 300 ms, not on the worker.
    rig.scheduler.schedule(300ms, [&rig] { rig.run.requestCancel(); });

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.runOnWorker(), RunOutcome::Cancelled);
    // Far below the stall time-out: the cancel woke the worker.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    const auto lines = rig.status.logLines();
    ASSERT_GE(lines.size(), 3u);
    // Two lines follow the cancel line, so it is checked third from the end.
    EXPECT_EQ(lines[lines.size() - 3], "Upgrade cancelled.");
}

}  // namespace
}  // namespace vantrel
