#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/device_scan.h"
#include "engine/protocol.h"
#include "engine/recording_status.h"
#include "engine/upgrade.h"
#include "engine/virtual_clock.h"
#include "midi/port_set.h"
#include "sim/device_model.h"
#include "sim/memory_backend.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const ModelId kModel{{'A', 'B', 'C', 'D', 'E'}};

// A machine with in-memory ports, a virtual clock and a scan over them.
struct Rig {
    VirtualClock clock;
    RecordingStatus status;
    MemoryBackend backend{clock, clock};
    MidiPortSet ports{backend, timing::kMaxScanInputs};
    DeviceScan scanner{ports, status, clock};

    ScanResult scan(const ScanRequest& request = {}) { return scanner.scan(kModel, request); }

    // A device on a port pair of its own.
    DeviceModel& device(const std::string& name, DeviceConfig config = {}) {
        const unsigned n = backend.addPortPair({name});
        return backend.attachDevice(config, n, n);
    }

    // The outputs every message went to, in order.
    std::vector<unsigned> sentTo() const {
        std::vector<unsigned> outputs;
        for (const auto& s : backend.sent()) outputs.push_back(s.output);
        return outputs;
    }

    bool onlyProbes() const {
        const auto probe = buildProbe(kModel);
        for (const auto& s : backend.sent())
            if (s.bytes != Bytes(probe.begin(), probe.end())) return false;
        return true;
    }

    std::int64_t ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now()).count();
    }
};

DeviceConfig version(std::uint32_t value, unsigned normalAnswers = 0) {
    DeviceConfig config;
    config.firmwareVersion = value;
    config.normalAnswers = normalAnswers;
    return config;
}

TEST(DeviceScan, ListsEveryDeviceWithItsPortsVersionAndMode) {
    Rig rig;
    rig.device("dev-1", version(101));
    rig.backend.addPortPair({"synth"});  // no device of this model
    rig.device("dev-2", version(203, 1));
    rig.device("dev-3", version(100));

    const ScanResult result = rig.scan();

    EXPECT_EQ(result.end, ScanEnd::Done);
    const std::vector<FoundDevice> expected{
        {0, 0, "dev-1", "dev-1", 101, DeviceMode::Update},
        {2, 2, "dev-2", "dev-2", 203, DeviceMode::Normal},
        {3, 3, "dev-3", "dev-3", 100, DeviceMode::Update},
    };
    EXPECT_EQ(result.devices, expected);
    EXPECT_EQ(result.passes, 1u);
    EXPECT_EQ(result.listened, 4u);
    // One Probe per output, each after the 10 ms open pause and followed by
    // the 50 ms reply wait. The synth had no answer and could still answer
    // late, so the two outputs after it are asked again (one more wait each)
    // before their answers are believed; the inputs listen a second more for
    // late answers. Nothing else is sent, and nothing is logged.
    EXPECT_EQ(rig.sentTo(), (std::vector<unsigned>{0, 1, 2, 2, 3, 3}));
    EXPECT_TRUE(rig.onlyProbes());
    EXPECT_EQ(rig.ms(), 4 * (10 + 50) + 2 * 50 + 1000);
    EXPECT_TRUE(rig.status.logLines().empty());
    for (unsigned k = 0; k < 4; ++k) {
        EXPECT_FALSE(rig.backend.inputIsOpen(k));
        EXPECT_FALSE(rig.backend.outputIsOpen(k));
    }
}

TEST(DeviceScan, TiesEachAnswerToTheInputItCameOn) {
    Rig rig;
    // Outputs and inputs numbered apart, as on a machine with other ports.
    const unsigned in0 = rig.backend.addInput({"answers-a"});
    const unsigned in1 = rig.backend.addInput({"answers-b"});
    const unsigned outA = rig.backend.addOutput({"listens-a"});
    const unsigned outB = rig.backend.addOutput({"listens-b"});
    rig.backend.attachDevice(version(110), outA, in1);
    rig.backend.attachDevice(version(120), outB, in0);

    const ScanResult result = rig.scan();

    ASSERT_EQ(result.devices.size(), 2u);
    EXPECT_EQ(result.devices[0],
              (FoundDevice{outA, in1, "listens-a", "answers-b", 110, DeviceMode::Update}));
    EXPECT_EQ(result.devices[1],
              (FoundDevice{outB, in0, "listens-b", "answers-a", 120, DeviceMode::Update}));
}

TEST(DeviceScan, ListensToMoreInputsThanARunDoes) {
    Rig rig;
    for (int k = 0; k < 14; ++k) rig.backend.addPortPair({"other-" + std::to_string(k)});
    rig.device("dev-far", version(101));

    const ScanResult result = rig.scan();

    EXPECT_EQ(result.inputs, 15u);
    EXPECT_EQ(result.listened, 15u);
    ASSERT_EQ(result.devices.size(), 1u);
    EXPECT_EQ(result.devices[0].input, 14u);
}

TEST(DeviceScan, ProbesOnlyTheRequestedOutputs) {
    Rig rig;
    rig.device("dev-1");
    rig.device("dev-2");
    rig.device("dev-3");

    const ScanResult result = rig.scan({{"dev-3", "dev-1"}, false});

    ASSERT_EQ(result.devices.size(), 2u);
    EXPECT_EQ(result.devices[0].outputName, "dev-1");
    EXPECT_EQ(result.devices[1].outputName, "dev-3");
    EXPECT_EQ(rig.sentTo(), (std::vector<unsigned>{0, 2})) << "dev-2 is never probed";
    EXPECT_TRUE(result.unanswered.empty());
}

TEST(DeviceScan, ProbesAPinnedOutputAgainUntilItsDeviceAnswers) {
    Rig rig;
    rig.device("dev-1");
    rig.backend.addPortPair({"dev-2"});
    // Silent for the first two passes, as a device still starting up.
    rig.clock.schedule(1500ms, [&rig] { rig.backend.attachDevice({}, 1, 1); });

    const ScanResult result = rig.scan({{"dev-1", "dev-2"}, true});

    ASSERT_EQ(result.devices.size(), 2u);
    EXPECT_TRUE(result.unanswered.empty());
    EXPECT_EQ(result.passes, 3u);
    // Pass 1 probes both; then only dev-2, a second apart as a run does: each
    // pass listens a second for late answers after its Probes. dev-2's
    // answer comes after Probes that had none, so it is asked again.
    EXPECT_EQ(rig.sentTo(), (std::vector<unsigned>{0, 1, 1, 1, 1}));
    EXPECT_EQ(rig.ms(), 2 * 60 + 1000 + 60 + 1000 + 60 + 50 + 1000);
}

TEST(DeviceScan, GivesUpOnAPinnedOutputAfterTenPasses) {
    Rig rig;
    rig.backend.addPortPair({"empty"});

    const ScanResult result = rig.scan({{"empty"}, true});

    EXPECT_TRUE(result.devices.empty());
    EXPECT_EQ(result.unanswered, (std::vector<std::string>{"empty"}));
    EXPECT_EQ(result.passes, timing::kMaxDiscoveryPasses);
    EXPECT_EQ(rig.ms(), 10 * (60 + 1000));
}

// A device that answers after its window has closed must not be taken for
// the device on the next output: the pass is made again with a longer wait.
TEST(DeviceScan, LateAnswersMakeThePassAgainWithALongerWait) {
    struct Case {
        const char* what;
        std::chrono::milliseconds delay;
    };
    const std::vector<Case> cases{
        {"between two windows", 55ms},
        {"in the next output's window", 75ms},
    };
    for (const auto& c : cases) {
        Rig rig;
        DeviceConfig slow;
        slow.replyDelay = c.delay;
        rig.device("slow", slow);
        rig.device("quick");

        const ScanResult result = rig.scan();

        ASSERT_EQ(result.devices.size(), 2u) << c.what;
        EXPECT_EQ(result.devices[0], (FoundDevice{0, 0, "slow", "slow", 101, DeviceMode::Update}))
            << c.what;
        EXPECT_EQ(result.devices[1], (FoundDevice{1, 1, "quick", "quick", 101, DeviceMode::Update}))
            << c.what;
        EXPECT_EQ(result.passes, 2u) << c.what;
        EXPECT_EQ(result.replyWait, 100ms) << c.what;
        ASSERT_EQ(rig.status.logLines().size(), 1u) << c.what;
        EXPECT_EQ(rig.status.logLines()[0],
                  "Some answers could not be tied to one output within 50 ms; probing again "
                  "with a longer wait")
            << c.what;
    }
}

// The factory line again: a device of the model answering 110 ms late and
// another model's device on the next output. The late answer lands in the
// other device's window; asked again, that output stays silent, so the scan
// never lists it, and finds the slow device where it is once the wait has
// grown. One that answers later than the longest wait is said to be too
// slow, and listed nowhere.
TEST(DeviceScan, ALateAnswerIsNeverTiedToTheNextOutput) {
    struct Case {
        const char* what;
        std::chrono::milliseconds delay;
        std::vector<FoundDevice> found;
        bool tooLate;
    };
    const Case cases[] = {
        {"110 ms late", 110ms, {{0, 0, "slow", "slow", 101, DeviceMode::Update}}, false},
        {"1050 ms late", 1050ms, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        DeviceConfig slow;
        slow.replyDelay = c.delay;
        rig.device("slow", slow);
        DeviceConfig other;
        other.modelId = {'V', 'W', 'X', 'Y', 'Z'};
        rig.device("other", other);

        const ScanResult result = rig.scan();

        EXPECT_EQ(result.devices, c.found);
        EXPECT_EQ(!result.tooLate.empty(), c.tooLate) << result.tooLate;
        if (c.tooLate) {
            EXPECT_EQ(result.tooLate,
                      "a device of this model answered 1050 ms after its Probe: too late to "
                      "tell which output it listens on");
        }
        EXPECT_TRUE(rig.onlyProbes());
    }
}

TEST(DeviceScan, WaitsLongerUnderATransportWithLatency) {
    Rig rig;
    rig.backend.setRoundTripLatency(20ms);
    rig.device("dev-1");

    const ScanResult result = rig.scan();

    ASSERT_EQ(result.devices.size(), 1u);
    EXPECT_EQ(result.replyWait, 50ms + 2 * 20ms);
    EXPECT_EQ(result.passes, 1u);
}

TEST(DeviceScan, NoInputIsNoScan) {
    Rig rig;
    rig.backend.addOutput({"out only"});

    const ScanResult result = rig.scan();

    EXPECT_EQ(result.end, ScanEnd::NoInputs);
    EXPECT_TRUE(rig.backend.sent().empty());
    EXPECT_EQ(rig.status.logLines(),
              (std::vector<std::string>{
                  "Can not found any MIDI devices, please plug device and restart program"}));
}

TEST(DeviceScan, PortsThatFailAreReportedAndPassedOver) {
    Rig rig;
    rig.backend.addPortPair({"dead", /*inputOpens=*/false, /*outputOpens=*/false});
    rig.device("dev-1");

    const ScanResult result = rig.scan();

    ASSERT_EQ(result.devices.size(), 1u);
    EXPECT_EQ(result.devices[0].outputName, "dev-1");
    EXPECT_EQ(result.listened, 1u);
    EXPECT_EQ(rig.status.logLines(),
              (std::vector<std::string>{"Open MIDI In 0 error", "input 'dead' refused to open",
                                        "Open MIDI Out 0 error", "output 'dead' refused to open"}));
}

TEST(DeviceScan, ACancelEndsTheScanAndLeavesNoPortOpen) {
    Rig rig;
    rig.device("dev-1");
    rig.device("dev-2");
    rig.clock.schedule(30ms, [&rig] { rig.scanner.requestCancel(); });

    const ScanResult result = rig.scan();

    EXPECT_EQ(result.end, ScanEnd::Cancelled);
    EXPECT_EQ(rig.sentTo(), (std::vector<unsigned>{0}));
    EXPECT_FALSE(rig.backend.inputIsOpen(0));
    EXPECT_FALSE(rig.backend.outputIsOpen(0));
    EXPECT_FALSE(rig.backend.outputIsOpen(1));
}

}  // namespace
}  // namespace vantrel
