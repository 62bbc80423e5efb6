/*
 * WinMmRig stacks clock, status recorder, image, backend, port set and upgrade run in member
 * order, so each is built before anything that takes it by reference and outlives it. The tests
 * wire a simulated device, or plain silent ports, to the fake driver and run onStartUpgrade on a
 * thread of its own. They then check what the device received, the run's chosen ports, passes and
 * log lines, and what the driver played. Every test ends with TearDown requiring an idle driver,
 * no driver call from inside a callback and no unprepare of a queued buffer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/loaded_image.h"
#include "engine/protocol.h"
#include "engine/recording_status.h"
#include "engine/run_state.h"
#include "engine/system_clock.h"
#include "engine/upgrade.h"
#include "midi/port_set.h"
#include "midi/winmm/winmm_backend.h"
#include "sim/device_model.h"
#include "tests/winmm/fake_winmm.h"

// Whole upgrade runs through the WinMM backend on real time: the port set and
// the run above it, the fake driver below it hosting a simulated device.

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using fakewinmm::FakeDriver;

// How long TearDown waits for the driver to go idle.
constexpr std::chrono::seconds kIdleTimeout{5};

struct WinMmRig {
    SystemClock clock;
    RecordingStatus status;
    LoadedImage image;
    WinMmBackend backend;
    // Declared after backend, status and clock, so ports and run are built from finished members
    // and destroyed before them.
    MidiPortSet ports{backend};
    UpgradeRun run{ports, status, clock};

    explicit WinMmRig(std::size_t size) {
        std::vector<std::uint8_t> body(size);
        // The bytes depend on position, so a packet that is misplaced or written twice changes the
        // image the device ends up with. Worked: k=0 gives 3, k=1 gives 32, k=9 gives 264, which
        // wraps to 8.
        for (std::size_t k = 0; k < size; ++k) body[k] = static_cast<std::uint8_t>(k * 29 + 3);
        image = makeLoadedImage(ModelId{{'A', 'B', 'C', 'D', 'E'}}, std::move(body));
    }

    RunOutcome runOnWorker() {
        RunOutcome outcome = RunOutcome::NotStarted;
        // join returns only once the run has ended, so outcome is read after the worker wrote it.
        std::thread worker([this, &outcome] { outcome = run.onStartUpgrade(image); });
        worker.join();
        return outcome;
    }

    bool logged(const std::string& line) const {
        const auto lines = status.logLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

class WinMmFlashTest : public ::testing::Test {
protected:
    // 300 µs per long message keeps a whole flash short while sends still take real time.
    void SetUp() override { driver.reset({.playTime = 300us}); }
    void TearDown() override {
        EXPECT_TRUE(driver.waitIdle(kIdleTimeout));
        const auto stats = driver.stats();
        EXPECT_TRUE(stats.callsInsideCallback.empty());
        EXPECT_EQ(stats.inputUnprepareWhileQueued, 0u);
    }
    FakeDriver& driver = FakeDriver::instance();
};

TEST_F(WinMmFlashTest, FlashesTheDeviceByteExactAfterANormalModeAnswerAndWithResends) {
    // Input 0 is taken by another program; output 0 hears nobody. The device
    // answers once in normal mode, reboots, then asks for every 7th packet twice.
    driver.addInput({L"Busy In", MMSYSERR_ALLOCATED});
    driver.addOutput({L"Nobody"});
    // Added after Busy In and Nobody, so the device is input 1 and output 1.
    const unsigned in = driver.addInput({L"Vantrel Device"});
    const unsigned out = driver.addOutput({L"Vantrel Device"});
    DeviceConfig config;
    config.normalAnswers = 1;
    config.rebootDelay = 200ms;
    config.resendEvery = 7;
    config.garbage = true;
    // The device hears output `out` and answers on input `in`.
    driver.attachDevice(config, out, in);

    auto rig = std::make_unique<WinMmRig>(3000);
    EXPECT_EQ(rig->runOnWorker(), RunOutcome::Updated);

    driver.inspectDevice(0, [&rig](const DeviceModel& device) {
        EXPECT_EQ(device.image(), rig->image.body);
        EXPECT_TRUE(device.stats().complete);
        EXPECT_GT(device.stats().resendsAsked, 0u);
        EXPECT_EQ(device.stats().badPackets, 0u);
    });
    EXPECT_EQ(rig->run.stats().passes, 2u);
    // The run numbers ports one above the driver's device numbers, here 2 for both in and out.
    EXPECT_EQ(rig->run.state().updateInPort.load(), in + 1);
    EXPECT_EQ(rig->run.state().updateOutPort, out + 1);
    // Input 0 failing to open is logged both briefly and with the backend's reason, and the run
    // goes on to the other inputs.
    EXPECT_TRUE(rig->logged("Open MIDI In 0 error"));
    EXPECT_TRUE(rig->logged(
        "cannot open MIDI input 'Busy In': The specified device is already in use. Wait until it "
        "is free, and then try again."));
    EXPECT_EQ(rig->status.lastText(RecordingStatus::Kind::DeviceVersion).empty(), false);
    const auto lines = rig->status.logLines();
    ASSERT_GE(lines.size(), 3u);
    // "Update Complete!" is third from last and "The End!" is last.
    EXPECT_EQ(lines[lines.size() - 3], "Update Complete!");
    EXPECT_EQ(lines.back(), "The End!");

    // The run closes its inputs; the output stays open until the port set goes.
    EXPECT_EQ(driver.stats().openInputs, 0u);
    // Destroying the rig closes the output through the port set.
    rig.reset();
    EXPECT_EQ(driver.stats().openOutputs, 0u);
}

// Real time, and a cancel at the first pause between two passes: by then the
// first pass has probed every output and heard nothing.
class CancelBetweenPassesClock final : public Clock {
public:
    // Set after the run is built, because the run takes this clock in its constructor.
    UpgradeRun* run = nullptr;
    TimePoint now() override { return inner_.now(); }
    void sleepFor(Duration d) override { inner_.sleepFor(d); }
    void waitUntil(TimePoint deadline) override {
        // Only a wait of at least half the pass retry pause counts as the pause between passes.
        // Shorter waits inside a pass just go through. The cancel is asked for before the wait, so
        // it takes effect at that pause.
        if (run && deadline - inner_.now() >= Duration(timing::kPassRetryPause) / 2)
            run->requestCancel();
        inner_.waitUntil(deadline);
    }
    void wake() override { inner_.wake(); }

private:
    SystemClock inner_;
};

TEST_F(WinMmFlashTest, ADeviceThatNeverAnswersGetsOneProbeAPassAndNothingElse) {
    driver.addInput({L"Silent"});
    driver.addOutput({L"Silent"});
    CancelBetweenPassesClock clock;
    RecordingStatus status;
    WinMmBackend backend;
    MidiPortSet ports{backend};
    UpgradeRun run{ports, status, clock};
    clock.run = &run;
    const LoadedImage image = makeLoadedImage(ModelId{{'A', 'B', 'C', 'D', 'E'}}, {1, 2, 3});
    RunOutcome outcome = RunOutcome::NotStarted;
    std::thread worker([&] { outcome = run.onStartUpgrade(image); });
    worker.join();

    EXPECT_EQ(outcome, RunOutcome::Cancelled);
    EXPECT_EQ(run.stats().passes, 1u);
    // Exactly one message on the only output: the probe of the single pass.
    ASSERT_EQ(driver.played(0).size(), 1u);
    const auto probe = buildProbe(image.modelId);
    // Compared byte for byte with the probe built for the image's model id.
    EXPECT_EQ(driver.played(0).front(), std::vector<std::uint8_t>(probe.begin(), probe.end()));
    EXPECT_EQ(driver.stats().openInputs, 0u);
}

}  // namespace
}  // namespace vantrel
