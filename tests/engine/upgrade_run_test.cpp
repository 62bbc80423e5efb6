// The whole run on virtual time, line by line and millisecond by
// millisecond: one rig and one set of expected lines serve every case.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "engine/exit_code.h"
#include "engine/loaded_image.h"
#include "engine/protocol.h"
#include "engine/recording_status.h"
#include "engine/run_state.h"
#include "engine/upgrade.h"
#include "engine/virtual_clock.h"
#include "midi/output_lock.h"
#include "midi/port_set.h"
#include "sim/device_model.h"
#include "sim/memory_backend.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

const ModelId kModel{{'A', 'B', 'C', 'D', 'E'}};
const Bytes kNext{0x90, 0x51, 0x54};
const Bytes kResend{0x90, 0x61, 0x00};

const std::string kFoundLine = "Device found on MIDI output 'device', answering on input 'device'";
const Lines kSuccessLines{
    "Finding MIDI device...", "Success to find midi in out device!",    kFoundLine, "Flash writing",
    "Update Complete!",       "Please turn off the power and restart!", "The End!",
};
const std::string kNormalLine =
    "Device answered in normal mode, waiting for it to restart in update mode (pass 1 of 10)";
const std::string kNoAnswerYetLine =
    "No device answered yet: plug it in and switch it on; probing again every second, 10 "
    "passes in all";
const std::string kOnlyNormalLine =
    "The device answered only in normal mode and did not restart in update mode: put it into "
    "update mode by hand (see its manual), then try again.";

Bytes patternImage(std::size_t size) {
    Bytes image(size);
    for (std::size_t k = 0; k < size; ++k) image[k] = static_cast<std::uint8_t>(k * 37 + 11);
    return image;
}

Bytes toBytes(std::span<const std::uint8_t> s) {
    return Bytes(s.begin(), s.end());
}

// One machine with in-memory MIDI ports, a virtual clock and the run.
struct Rig {
    VirtualClock clock;
    RecordingStatus status;
    LoadedImage image;
    MemoryBackend backend{clock, clock};
    MidiPortSet ports{backend};
    UpgradeRun run{ports, status, clock};

    // The file's version is the one the simulated device reports (1.01), so
    // that no downgrade note is said unless a case asks for one.
    void load(const Bytes& body) { image = makeLoadedImage(kModel, body, {'1', '0', '1'}); }
    RunOutcome start() { return run.onStartUpgrade(image); }
    const RunState& state() const { return run.state(); }

    DeviceModel& deviceOnPair(DeviceConfig config = {}) {
        const unsigned n = backend.addPortPair({"device"});
        return backend.attachDevice(config, n, n);
    }

    // Everything sent on the wire, in order.
    std::vector<Bytes> wire() const {
        std::vector<Bytes> out;
        for (const auto& s : backend.sent()) out.push_back(s.bytes);
        return out;
    }

    std::vector<Bytes> expectedTransfer(const Bytes& image) const {
        std::vector<Bytes> out{toBytes(buildStartWrite(packetCount(image.size())))};
        for (std::uint32_t i = 0; i < packetCount(image.size()); ++i)
            out.push_back(toBytes(buildDataPacket(image, packetCount(image.size()), i).view()));
        return out;
    }

    std::int64_t ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now()).count();
    }
};

TEST(UpgradeRun, DeviceInUpdateModeIsWrittenWhole) {
    Rig rig;
    const Bytes image = patternImage(30);  // two packets, the last short
    rig.load(image);
    DeviceModel& device = rig.deviceOnPair();

    EXPECT_EQ(rig.start(), RunOutcome::Updated);

    EXPECT_EQ(rig.status.logLines(), kSuccessLines);
    EXPECT_EQ(rig.status.progressPositions(), (std::vector<std::uint32_t>{0, 1, 2, 2, 2}));
    EXPECT_EQ(device.image(), image);
    EXPECT_TRUE(device.stats().complete);

    std::vector<Bytes> expected{toBytes(buildProbe(kModel))};
    for (auto& m : rig.expectedTransfer(image)) expected.push_back(m);
    EXPECT_EQ(rig.wire(), expected);

    // 1 ms per log line, 10 ms after opening the output, 50 ms after the
    // probe, 10 ms after StartWrite; the device answers at once.
    EXPECT_EQ(rig.ms(), 1 + 10 + 50 + 1 + 1 + 10 + 1 + 1 + 1 + 1);

    const auto events = rig.status.events();
    EXPECT_EQ(events.front(), (RecordingStatus::Event{RecordingStatus::Kind::EnableStart, {}, 0}));
    EXPECT_EQ(events.back(), (RecordingStatus::Event{RecordingStatus::Kind::EnableStart, {}, 1}));
    EXPECT_EQ(rig.status.lastText(RecordingStatus::Kind::DeviceVersion), "1.01");
    EXPECT_FALSE(rig.backend.inputIsOpen(0));
    EXPECT_TRUE(rig.backend.outputIsOpen(0)) << "the device's output stays open after the run";
    EXPECT_EQ(loadWriteState(rig.state()), WriteState::Done);
}

TEST(UpgradeRun, NormalModeThenUpdateModeOnTheSecondPass) {
    Rig rig;
    const Bytes image = patternImage(100);
    rig.load(image);
    DeviceConfig config;
    config.normalAnswers = 1;
    config.rebootDelay = 500ms;
    DeviceModel& device = rig.deviceOnPair(config);

    EXPECT_EQ(rig.start(), RunOutcome::Updated);
    Lines lines = kSuccessLines;
    lines.insert(lines.begin() + 1, kNormalLine);
    EXPECT_EQ(rig.status.logLines(), lines);
    EXPECT_EQ(rig.run.stats().passes, 2u);
    EXPECT_EQ(device.image(), image);
    EXPECT_NE(rig.state().normalInPort.load(), 0u) << "the first pass's find is kept";
    EXPECT_EQ(rig.state().discoveryFlags, kTakenNormal | kTakenUpdate);
    // Pass 1: 10 + 50 + 1000 (normal mode, and its line); 1000 between passes;
    // pass 2: 10 + 50.
    const std::int64_t found = 1 + 1061 + 1000 + 60;
    const std::int64_t write =
        2 + 10 + 1 + 1 + 1 + 1;  // Success, where, pause, Flash writing, 3 lines
    EXPECT_EQ(rig.ms(), found + write);
}

TEST(UpgradeRun, DeviceThatStaysInNormalModeIsNotFoundAfterTenPasses) {
    Rig rig;
    rig.load(patternImage(10));
    DeviceConfig config;
    config.normalAnswers = 1000;
    rig.deviceOnPair(config);

    EXPECT_EQ(rig.start(), RunOutcome::NoDevice);
    EXPECT_EQ(rig.status.logLines(), (Lines{"Finding MIDI device...", kNormalLine,
                                            "ERROR:: NO found MIDI Device!!!", kOnlyNormalLine}));
    EXPECT_EQ(rig.run.stats().passes, 10u);
    // Pass 1 takes the output in normal mode (its line, then 1000 ms); passes
    // 2..10 probe and close (60 ms each); nine pauses of 1000 ms between the
    // ten passes.
    EXPECT_EQ(rig.ms(), 1 + 1061 + 9 * 60 + 9 * 1000 + 2);
    EXPECT_FALSE(rig.backend.outputIsOpen(0));
    EXPECT_FALSE(rig.backend.inputIsOpen(0));
}

struct FatalCase {
    const char* what;
    unsigned inputs;
    unsigned outputs;
    Lines lines;
    std::int64_t ms;
};

TEST(UpgradeRun, FatalDiscoveryEndsTheSearchAtOnce) {
    const Lines noDevice{"Finding MIDI device...",
                         "Can not found any MIDI devices, please plug device and restart program",
                         "no found!"};
    const FatalCase cases[] = {
        {"no MIDI port at all", 0, 0, noDevice, 1 + 10 * 1000 + 2},
        {"no input, three outputs", 0, 3, noDevice, 1 + 10 * 1000 + 2},
        {"no input, twelve outputs: not the too-many lines", 0, 12, noDevice, 1 + 10 * 1000 + 2},
        {"eleven inputs, two outputs",
         11,
         2,
         {"Finding MIDI device...", "Found 11 MIDI In Devices and 2 MIDI Out Devices",
          "Too many MIDI devices, please remove some and restart program", kTooManyPortsWayOut,
          "no found!"},
         5},
        {"two inputs, eleven outputs",
         2,
         11,
         {"Finding MIDI device...", "Found 2 MIDI In Devices and 11 MIDI Out Devices",
          "Too many MIDI devices, please remove some and restart program", kTooManyPortsWayOut,
          "no found!"},
         5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.load(patternImage(10));
        for (unsigned i = 0; i < c.inputs; ++i) rig.backend.addInput({"in"});
        for (unsigned j = 0; j < c.outputs; ++j) rig.backend.addOutput({"out"});

        EXPECT_EQ(rig.start(), RunOutcome::DeviceFatal);
        EXPECT_EQ(rig.status.logLines(), c.lines);
        EXPECT_EQ(rig.run.stats().passes, 1u);
        EXPECT_EQ(rig.backend.openCalls(), 0u);
        EXPECT_EQ(rig.ms(), c.ms);
        EXPECT_TRUE(rig.backend.sent().empty());
    }
}

TEST(UpgradeRun, TenInputsAndTenOutputsAreAccepted) {
    Rig rig;
    const Bytes image = patternImage(5);
    rig.load(image);
    for (unsigned k = 0; k < 9; ++k) rig.backend.addPortPair({"other"});
    DeviceModel& device = rig.deviceOnPair();  // pair 9

    EXPECT_EQ(rig.start(), RunOutcome::Updated);
    EXPECT_EQ(device.image(), image);
    EXPECT_EQ(rig.state().updateOutPort, 10u);
    EXPECT_EQ(rig.state().updateInPort.load(), 10u);
}

TEST(UpgradeRun, PortsThatFailAreLoggedAndPassedOver) {
    Rig rig;
    const Bytes image = patternImage(40);
    rig.load(image);
    rig.backend.addPortPair({"broken", /*inputOpens=*/false, /*outputOpens=*/false});
    rig.backend.addPortPair({"refuses sends", true, true, /*sendFails=*/true});
    rig.backend.addPortPair({"loop-back", true, true, false, /*echo=*/true});
    DeviceModel& device = rig.deviceOnPair();  // pair 3

    EXPECT_EQ(rig.start(), RunOutcome::Updated);
    EXPECT_EQ(
        rig.status.logLines(),
        (Lines{"Finding MIDI device...", "Open MIDI In 0 error", "input 'broken' refused to open",
               "Open MIDI Out 0 error", "output 'broken' refused to open",
               "Probe not sent on MIDI Out 1", "output 'refuses sends' refused the message",
               "Success to find midi in out device!", kFoundLine, "Flash writing",
               "Update Complete!", "Please turn off the power and restart!", "The End!"}));
    EXPECT_EQ(device.image(), image);
    EXPECT_EQ(rig.state().updateOutPort, 4u);
    // Output 1 refuses the probe: no pauses after it. The echoed probe on
    // the loop-back port is no reply. Only the device's output gets a packet.
    for (const auto& s : rig.backend.sent()) {
        if (s.output != 3) {
            EXPECT_EQ(s.bytes, toBytes(buildProbe(kModel)));
        }
    }
    // Each failure is a fixed line and its cause, or a line and its cause.
    // The loop-back output had no answer in its wait and may still be
    // answered late, so the device's output is asked again before it is
    // believed: one more wait.
    EXPECT_EQ(rig.ms(), 1 + 4 /*two opens*/ + 10 /*output 1*/ + 2 /*its probe*/ + 60 /*output 2*/ +
                            60 + 50 /*asked again*/ + 2 + 10 + 1 + 1 + 1 + 1);
}

TEST(UpgradeRun, UpdateAnswerHeardWithTheNormalOneIsNotTakenByALaterTest) {
    Rig rig;
    rig.load(patternImage(10));
    DeviceConfig config;
    config.normalAnswers = 1;
    config.rebootDelay = 1h;
    rig.deviceOnPair(config);
    // An update-mode answer heard together with the normal one: the normal
    // test takes the output and closes it. The update answer belongs to that
    // closed output, so no later test may take it for its own.
    rig.clock.schedule(30ms, [&rig] {
        rig.backend.inject(0, {0xF0, 'A', 'B', 'C', 'D', 'E', 0x00, 0x65, 0x02, 0xF7});
    });

    EXPECT_EQ(rig.start(), RunOutcome::NoDevice);
    EXPECT_EQ(rig.status.logLines(), (Lines{"Finding MIDI device...", kNormalLine,
                                            "ERROR:: NO found MIDI Device!!!", kOnlyNormalLine}));
    EXPECT_EQ(rig.state().updateOutPort, 0u);
    EXPECT_EQ(rig.run.stats().passes, 10u);
    EXPECT_FALSE(rig.backend.outputIsOpen(0));
}

// JACK carries MIDI once per period, so an answer comes a few periods after
// the Probe. The reply wait covers the transport's round trip with a margin;
// with none (ALSA, CoreMIDI, WinMM) every pause is exactly as before.
TEST(UpgradeRun, ReplyWaitCoversTheTransportsRoundTrip) {
    struct Case {
        const char* what;
        std::chrono::milliseconds latency;
        std::chrono::milliseconds replyDelay;
    };
    const Case cases[] = {
        {"no transport latency", 0ms, 0ms},
        {"16-frame periods at 48 kHz", 1ms, 0ms},
        {"1024-frame periods, device answers at once", 64ms, 0ms},
        {"2048-frame periods, device takes 40 ms", 128ms, 40ms},
        {"4096-frame periods, device takes 40 ms", 256ms, 40ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.backend.setRoundTripLatency(c.latency);
        const Bytes image = patternImage(60);
        rig.load(image);
        rig.backend.addPortPair({"silent synth"});
        DeviceConfig config;
        config.replyDelay = c.replyDelay;
        DeviceModel& device = rig.deviceOnPair(config);  // pair 1

        EXPECT_EQ(rig.start(), RunOutcome::Updated);
        EXPECT_EQ(rig.run.stats().passes, 1u);
        EXPECT_EQ(rig.state().updateOutPort, 2u);
        EXPECT_EQ(device.image(), image);
        const auto wait = timing::kProbeReplyWait + timing::kLatencyMargin * c.latency;
        EXPECT_EQ(rig.run.stats().replyWait, wait);
        // Each output: 10 ms after the open, then the reply wait; the
        // device's output is asked again (the synth's Probe had no answer and
        // could still be answered late).
        const auto found = std::chrono::duration_cast<std::chrono::milliseconds>(
            1ms + 2 * (timing::kOutputOpenPause + wait) + wait);
        EXPECT_EQ(std::chrono::microseconds(rig.run.stats().writeStarted),
                  std::chrono::microseconds(found + 2ms));
    }
}

TEST(UpgradeRun, LateReplyIsNotCreditedToTheNextOutputAndTheWaitDoubles) {
    Rig rig;
    const Bytes image = patternImage(60);
    rig.load(image);
    // The device answers 55 ms after each Probe: after its output's 50 ms
    // wait has ended, while the next output is being opened.
    DeviceConfig config;
    config.replyDelay = 55ms;
    DeviceModel& device = rig.deviceOnPair(config);  // pair 0
    rig.backend.addPortPair({"silent synth"});       // pair 1

    EXPECT_EQ(rig.start(), RunOutcome::Updated);
    EXPECT_EQ(rig.state().updateOutPort, 1u) << "written to the output the device listens on";
    EXPECT_EQ(rig.run.stats().passes, 2u);
    EXPECT_EQ(rig.run.stats().lateReplies, 1u);
    EXPECT_EQ(rig.run.stats().replyWait, 100ms);
    EXPECT_EQ(device.image(), image);
    EXPECT_EQ(rig.status.logLines(), kSuccessLines) << "never reported as answered too late";
    // Pass 1: two outputs of 10 + 50 ms; 1000 ms between passes; pass 2 hears
    // output 0 after 10 + 100 ms and, since pass 1's Probes may still be
    // answered late, asks it again (100 ms) before taking it.
    EXPECT_EQ(std::chrono::microseconds(rig.run.stats().writeStarted),
              std::chrono::microseconds(1ms + 120ms + 1000ms + 110ms + 100ms + 2ms));
}

TEST(UpgradeRun, ReplyWaitDoublesUpToOneSecondForASlowDevice) {
    Rig rig;
    const Bytes image = patternImage(10);
    rig.load(image);
    DeviceConfig config;
    config.replyDelay = 900ms;  // far slower than a device should be
    DeviceModel& device = rig.deviceOnPair(config);

    EXPECT_EQ(rig.start(), RunOutcome::Updated);
    EXPECT_LE(rig.run.stats().passes, timing::kMaxDiscoveryPasses);
    EXPECT_GT(rig.run.stats().lateReplies, 0u);
    EXPECT_EQ(rig.run.stats().replyWait, timing::kMaxProbeReplyWait);
    EXPECT_EQ(rig.state().updateOutPort, 1u);
    EXPECT_EQ(device.image(), image);
}

// A factory line with mixed models: a device of the file's model that
// answers its Probe 110 ms late, and a device of another model on the
// output probed right after it. The late answer lands in the other device's
// window; the tool must ask that output again before it believes it, and
// never write the other device, wherever the two sit.
TEST(UpgradeRun, ALateAnswerNeverSendsTheImageToTheNextOutputsDevice) {
    const ModelId kOther{{'V', 'W', 'X', 'Y', 'Z'}};
    struct Case {
        const char* what;
        unsigned outputs;
        unsigned slow;   // where the device of the file's model listens
        unsigned other;  // where the other model's device listens
    };
    const Case cases[] = {
        {"slow on the first output, other next", 3, 0, 1},
        {"slow in the middle, other next", 4, 1, 2},
        {"slow before the last, other last", 3, 1, 2},
        {"other first, slow last", 3, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        const Bytes image = patternImage(90);
        rig.load(image);
        DeviceModel* slow = nullptr;
        DeviceModel* other = nullptr;
        for (unsigned k = 0; k < c.outputs; ++k) {
            const unsigned n = rig.backend.addPortPair({"port " + std::to_string(k)});
            DeviceConfig config;
            if (k == c.slow) {
                config.replyDelay = 110ms;
                slow = &rig.backend.attachDevice(config, n, n);
            } else if (k == c.other) {
                config.modelId = kOther;
                other = &rig.backend.attachDevice(config, n, n);
            }
        }

        EXPECT_EQ(rig.start(), RunOutcome::Updated);
        EXPECT_EQ(slow->image(), image);
        EXPECT_EQ(other->expectedPackets(), 0u) << "no StartWrite to the other model";
        EXPECT_EQ(rig.state().updateOutPort, c.slow + 1);
        for (const auto& sent : rig.backend.sent()) {
            if (sent.output != c.slow) {
                EXPECT_EQ(sent.bytes.size(), kProbeSize) << "only Probes";
            }
        }
    }
}

// A device slower than the longest wait cannot be told apart from the
// device probed after it: nothing is written, and the log says why.
TEST(UpgradeRun, ADeviceTooSlowToTellApartIsReportedAndNothingIsWritten) {
    Rig rig;
    rig.load(patternImage(30));
    DeviceConfig slowConfig;
    slowConfig.replyDelay = 1500ms;
    const unsigned a = rig.backend.addPortPair({"slow"});
    rig.backend.attachDevice(slowConfig, a, a);
    DeviceConfig otherConfig;
    otherConfig.modelId = {'V', 'W', 'X', 'Y', 'Z'};
    const unsigned b = rig.backend.addPortPair({"other"});
    DeviceModel& other = rig.backend.attachDevice(otherConfig, b, b);

    const RunOutcome outcome = rig.start();
    EXPECT_EQ(outcome, RunOutcome::NoDevice);
    EXPECT_EQ(exitCodeFor(outcome), kExitNoDevice);
    const Lines lines = rig.status.logLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "ERROR:: NO found MIDI Device!!!");
    EXPECT_EQ(lines.back(),
              "a device of this model answered 1500 ms after its Probe: too late to tell which "
              "output it listens on");
    EXPECT_EQ(other.expectedPackets(), 0u);
    for (const auto& sent : rig.backend.sent()) EXPECT_EQ(sent.bytes.size(), kProbeSize);
}

// Each run starts from a fresh state: what an earlier run left behind (late
// replies, a second input that answered, a longer wait) changes nothing in
// the next one, which goes exactly as the first did.
TEST(UpgradeRun, ASecondRunGoesAsTheFirstWhateverTheFirstLeftBehind) {
    struct Case {
        const char* what;
        std::function<void(Rig&)> setUp;
    };
    const Case cases[] = {
        {"late replies and a longer wait",
         [](Rig& rig) {
             DeviceConfig config;
             config.replyDelay = 55ms;
             rig.deviceOnPair(config);
             rig.backend.addPortPair({"silent synth"});
         }},
        {"a second device answering on another input",
         [](Rig& rig) {
             rig.deviceOnPair();
             const unsigned n = rig.backend.addPortPair({"twin"});
             rig.backend.attachDevice({}, n, n);
         }},
        {"a device slower than the first wait behind a silent output",
         [](Rig& rig) {
             rig.backend.addPortPair({"silent synth"});
             DeviceConfig config;
             config.replyDelay = 70ms;
             rig.deviceOnPair(config);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.load(patternImage(60));
        c.setUp(rig);

        struct Seen {
            Lines lines;
            RunStats stats;
            Clock::Duration took;
            std::vector<Bytes> wire;
        };
        auto runOnce = [&rig] {
            rig.status.clear();
            const auto sentBefore = rig.backend.sent().size();
            const auto t0 = rig.clock.now();
            EXPECT_EQ(rig.start(), RunOutcome::Updated);
            auto wire = rig.wire();
            wire.erase(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(sentBefore));
            return Seen{rig.status.logLines(), rig.run.stats(), rig.clock.now() - t0, wire};
        };
        const Seen first = runOnce();
        const Seen second = runOnce();
        EXPECT_EQ(second.lines, first.lines);
        EXPECT_EQ(second.stats.passes, first.stats.passes);
        EXPECT_EQ(second.stats.lateReplies, first.stats.lateReplies);
        EXPECT_EQ(second.stats.replyWait, first.stats.replyWait);
        EXPECT_EQ(second.took, first.took);
        EXPECT_EQ(second.wire, first.wire);
    }
}

// The guards are asked for; without them the file is written whatever the
// device runs, with a plain line when that is a downgrade.
TEST(UpgradeRun, VersionGuardsLeaveTheDeviceAloneOnlyWhenAskedTo) {
    struct Case {
        const char* what;
        std::uint32_t device;
        VersionChars file;
        bool skipSame;
        bool noDowngrade;
        RunOutcome outcome;
        std::string line;  // said before anything is written, or not at all
    };
    const Case cases[] = {
        {"same version, no guard", 102, {'1', '0', '2'}, false, false, RunOutcome::Updated, ""},
        {"same version, skip-same",
         102,
         {'1', '0', '2'},
         true,
         false,
         RunOutcome::Skipped,
         "The device already runs this version (1.02, file V1.02): not written"},
        {"older device, both guards", 101, {'1', '0', '2'}, true, true, RunOutcome::Updated, ""},
        {"newer device, no guard",
         103,
         {'1', '0', '2'},
         false,
         false,
         RunOutcome::Updated,
         "Note: the file (V1.02) is older than the device's version (1.03): this is a downgrade"},
        {"newer device, no-downgrade",
         103,
         {'1', '0', '2'},
         false,
         true,
         RunOutcome::KeptNewer,
         "The device runs a newer version (1.03) than the file (V1.02): not written, as "
         "downgrades are refused"},
        {"a file version that is no number, guarded",
         102,
         {'1', 'x', '2'},
         true,
         false,
         RunOutcome::NotStarted,
         "The file's version is not a number, so it cannot be compared with the device's: not "
         "written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        RunSettings settings;
        settings.skipSame = c.skipSame;
        settings.noDowngrade = c.noDowngrade;
        rig.run.setSettings(settings);
        rig.image = makeLoadedImage(kModel, patternImage(40), c.file);
        DeviceConfig config;
        config.firmwareVersion = c.device;
        DeviceModel& device = rig.deviceOnPair(config);

        const RunOutcome outcome = rig.start();
        EXPECT_EQ(outcome, c.outcome);
        const Lines lines = rig.status.logLines();
        const auto said = std::find(lines.begin(), lines.end(), c.line);
        if (c.line.empty()) {
            EXPECT_EQ(lines, kSuccessLines);
        } else {
            ASSERT_NE(said, lines.end());
            EXPECT_EQ(*(said - 1), kFoundLine);
        }
        const bool written = c.outcome == RunOutcome::Updated;
        EXPECT_EQ(device.expectedPackets() != 0, written) << "StartWrite only when written";
        EXPECT_EQ(rig.wire().size() > 1, written) << "only the Probe when left alone";
        if (!written) {
            EXPECT_FALSE(rig.backend.outputIsOpen(0));
        }
    }
    EXPECT_EQ(exitCodeFor(RunOutcome::Skipped), kExitOk);
    EXPECT_EQ(exitCodeFor(RunOutcome::KeptNewer), kExitKeptNewer);
}

TEST(UpgradeRun, DiscoverySaysWhatToDoAfterTheFixedLines) {
    {
        SCOPED_TRACE("nothing answers: the model ID probed, and a question");
        Rig rig;
        rig.load(patternImage(10));
        rig.backend.addPortPair({"synth"});
        EXPECT_EQ(rig.start(), RunOutcome::NoDevice);
        EXPECT_EQ(
            rig.status.logLines(),
            (Lines{"Finding MIDI device...", kNoAnswerYetLine, "ERROR:: NO found MIDI Device!!!",
                   "No device answered the probe for model ID 41 42 43 44 45 (ABCDE): is "
                   "this firmware file meant for the connected device, and is it plugged "
                   "in?"}));
    }
    {
        SCOPED_TRACE("two devices of the model: a warning naming both inputs");
        Rig rig;
        const Bytes image = patternImage(10);
        rig.load(image);
        const unsigned a = rig.backend.addPortPair({"first"});
        const unsigned b = rig.backend.addPortPair({"second"});
        DeviceModel& first = rig.backend.attachDevice({}, a, a);
        DeviceModel& second = rig.backend.attachDevice({}, b, b);
        // Both hear output 0's Probe, as two devices behind one hub would.
        rig.backend.attachDevice({}, a, b);
        EXPECT_EQ(rig.start(), RunOutcome::Updated);
        const Lines lines = rig.status.logLines();
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[2], "Device found on MIDI output 'first', answering on input 'second'");
        EXPECT_EQ(lines[3],
                  "Warning: more than one device of this model answered (on inputs 'first', "
                  "'second'); only the one on output 'first' is written. Unplug the others to "
                  "choose for sure.");
        EXPECT_EQ(first.image(), image);
        EXPECT_TRUE(second.image().empty());
    }
}

// A device that answers discovery but paces nothing itself, so that a test
// can deliver the pacing notes at chosen times.
struct ScriptedRig : Rig {
    ScriptedRig(const Bytes& image) {
        load(image);
        DeviceConfig config;
        config.silentAfter = 0;
        deviceOnPair(config);
    }
    // "Flash writing" is posted at 74 ms; notes are delivered after that.
    void note(const Bytes& bytes, std::chrono::milliseconds at) {
        clock.schedule(at - clock.now(), [this, bytes] { backend.inject(0, bytes); });
    }
};

TEST(UpgradeRun, ResendBeforeTheFirstAndAfterTheLastPacket) {
    const Bytes image = patternImage(40);  // two packets
    ScriptedRig rig(image);
    rig.note(kResend, 100ms);  // nothing sent yet: packet 0 goes out, no progress
    rig.note(kNext, 110ms);    // packet 1
    rig.note(kResend, 120ms);  // packet 1 again
    rig.note(kNext, 130ms);    // completes

    EXPECT_EQ(rig.start(), RunOutcome::Updated);
    EXPECT_EQ(rig.status.logLines(), kSuccessLines);
    EXPECT_EQ(rig.status.progressPositions(), (std::vector<std::uint32_t>{0, 2, 2, 2}));
    const auto transfer = rig.expectedTransfer(image);
    EXPECT_EQ(rig.wire(), (std::vector<Bytes>{toBytes(buildProbe(kModel)), transfer[0], transfer[1],
                                              transfer[2], transfer[2]}));
    EXPECT_EQ(rig.run.stats().resendsAsked, 2u);
    EXPECT_EQ(rig.ms(), 130 + 3);
}

TEST(UpgradeRun, TwoNextsBeforeTheWorkerTakesEitherSendOnePacket) {
    const Bytes image = patternImage(60);  // three packets
    ScriptedRig rig(image);
    rig.note(kNext, 100ms);
    rig.note(kNext, 100ms);
    rig.note(kNext, 110ms);
    rig.note(kNext, 120ms);
    rig.note(kNext, 130ms);

    EXPECT_EQ(rig.start(), RunOutcome::Updated);
    const auto transfer = rig.expectedTransfer(image);
    EXPECT_EQ(rig.wire(), (std::vector<Bytes>{toBytes(buildProbe(kModel)), transfer[0], transfer[1],
                                              transfer[2], transfer[3]}));
    EXPECT_EQ(rig.status.progressPositions(), (std::vector<std::uint32_t>{0, 1, 2, 3, 3, 3}));
}

TEST(UpgradeRun, NotesOutsideTheWritePhaseAreIgnored) {
    const Bytes image = patternImage(20);
    ScriptedRig rig(image);
    rig.note(kNext, 30ms);  // during discovery
    rig.note(kNext, 100ms);
    rig.note(kNext, 110ms);

    EXPECT_EQ(rig.start(), RunOutcome::Updated);
    EXPECT_EQ(rig.status.progressPositions(), (std::vector<std::uint32_t>{0, 1, 1, 1}));
    EXPECT_EQ(rig.ms(), 110 + 3);
}

TEST(UpgradeRun, SilentDeviceEndsTheRunAfterTheStallTimeout) {
    Rig rig;
    rig.run.setSettings({5s});
    rig.load(patternImage(100));  // four packets
    DeviceConfig config;
    config.silentAfter = 1;
    rig.deviceOnPair(config);

    EXPECT_EQ(rig.start(), RunOutcome::Stalled);
    EXPECT_EQ(rig.status.logLines(),
              (Lines{"Finding MIDI device...", "Success to find midi in out device!", kFoundLine,
                     "Flash writing", "ERROR:: Device stopped responding at packet 1 of 4",
                     kRestartAdvice, "The End!"}));
    // The last request came with "Flash writing" at 74 ms.
    EXPECT_EQ(rig.ms(), 74 + 5000 + 3);
    EXPECT_FALSE(rig.backend.inputIsOpen(0));
    EXPECT_EQ(rig.status.events().back().kind, RecordingStatus::Kind::EnableStart);
}

// A device unplugged mid-transfer ends the run when its port goes, not a
// stall time-out later, and says so; the other ports come and go freely.
TEST(UpgradeRun, APortThatGoesMidTransferEndsTheRunAtOnce) {
    struct Case {
        const char* what;
        MemoryBackend::PortOptions port;
        std::uint32_t packet;  // packets sent when the port went
    };
    const Case cases[] = {
        {"output", {.name = "device", .vanishAfterSends = 3}, 2},
        {"input", {.name = "device", .vanishAfterAnswers = 3}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.run.setSettings({30s});
        rig.load(patternImage(200));  // eight packets
        const unsigned n = rig.backend.addPortPair(c.port);
        rig.backend.attachDevice({}, n, n);

        const RunOutcome outcome = rig.start();
        EXPECT_EQ(outcome, RunOutcome::Lost);
        EXPECT_EQ(exitCodeFor(outcome), kExitLost);
        EXPECT_EQ(rig.status.logLines(),
                  (Lines{"Finding MIDI device...", "Success to find midi in out device!",
                         kFoundLine, "Flash writing", "ERROR:: MIDI port 'device' has gone",
                         kRestartAdvice, "The End!"}));
        EXPECT_EQ(rig.status.progressPositions().back(), c.packet);
        EXPECT_LT(rig.ms(), 200);
        EXPECT_FALSE(rig.backend.inputIsOpen(0));
    }
}

TEST(UpgradeRun, CancelEndsDiscoveryOrTheWritePhaseAtTheNextWake) {
    struct Case {
        const char* what;
        bool device;
        std::chrono::milliseconds cancelAt;
        Lines lines;
        std::int64_t endsAt;
    };
    const Case cases[] = {
        {"in the pause between passes",
         false,
         500ms,
         {"Finding MIDI device...", kNoAnswerYetLine, "Upgrade cancelled."},
         501},
        {"while the device is silent",
         true,
         3000ms,
         {"Finding MIDI device...", "Success to find midi in out device!", kFoundLine,
          "Flash writing", "Upgrade cancelled.", kRestartAdvice, "The End!"},
         3003},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.load(patternImage(100));
        if (c.device) {
            DeviceConfig config;
            config.silentAfter = 1;
            rig.deviceOnPair(config);
        } else {
            rig.backend.addPortPair({"nobody"});
        }
        rig.clock.schedule(c.cancelAt, [&rig] { rig.run.requestCancel(); });

        EXPECT_EQ(rig.start(), RunOutcome::Cancelled);
        EXPECT_EQ(rig.status.logLines(), c.lines);
        EXPECT_EQ(rig.ms(), c.endsAt);
        EXPECT_FALSE(rig.backend.inputIsOpen(0));
        EXPECT_FALSE(rig.backend.outputIsOpen(0)) << "a cancelled run leaves no port open";
        EXPECT_EQ(rig.status.events().back().value, 1u) << "Start enabled again";
    }
}

TEST(UpgradeRun, CancelDuringAProbeWaitOrQueuedBeforeTheRunClosesEveryPort) {
    for (const bool queued : {false, true}) {
        SCOPED_TRACE(queued ? "cancel queued before the run" : "cancel while waiting for a reply");
        Rig rig;
        rig.load(patternImage(100));
        rig.backend.addPortPair({"nobody"});
        if (queued) {
            rig.run.requestCancel();
        } else {
            rig.clock.schedule(30ms, [&rig] { rig.run.requestCancel(); });
        }

        EXPECT_EQ(rig.start(), RunOutcome::Cancelled);
        EXPECT_FALSE(rig.backend.outputIsOpen(0));
        EXPECT_FALSE(rig.backend.inputIsOpen(0));
        EXPECT_EQ(rig.status.logLines(), (Lines{"Finding MIDI device...", "Upgrade cancelled."}));
    }
}

TEST(UpgradeRun, SecondRunWithTheSameFileStartsAgainFromPacketZero) {
    Rig rig;
    const Bytes image = patternImage(70);
    rig.load(image);
    DeviceModel& device = rig.deviceOnPair();

    ASSERT_EQ(rig.start(), RunOutcome::Updated);
    const std::size_t firstRun = rig.wire().size();
    rig.status.clear();
    ASSERT_EQ(rig.start(), RunOutcome::Updated);

    EXPECT_EQ(rig.status.logLines(), kSuccessLines);
    const auto wire = rig.wire();
    const auto transfer = rig.expectedTransfer(image);
    ASSERT_EQ(wire.size(), 2 * firstRun);
    EXPECT_EQ(wire[firstRun], toBytes(buildProbe(kModel)));
    EXPECT_EQ(std::vector<Bytes>(wire.begin() + firstRun + 1, wire.end()), transfer);
    EXPECT_EQ(device.image(), image);
}

TEST(UpgradeRun, ImageArrivesWholeThroughResendsAndGarbage) {
    struct Case {
        const char* what;
        std::size_t size;
        unsigned resendEvery;
        bool garbage;
    };
    const Case cases[] = {
        {"every third packet asked twice", 1000, 3, false},
        {"garbage between answers", 333, 0, true},
        {"both, last packet one byte", 29 * 28 + 1, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        const Bytes image = patternImage(c.size);
        rig.load(image);
        DeviceConfig config;
        config.resendEvery = c.resendEvery;
        config.garbage = c.garbage;
        config.replyDelay = 2ms;
        DeviceModel& device = rig.deviceOnPair(config);

        EXPECT_EQ(rig.start(), RunOutcome::Updated);
        EXPECT_EQ(device.image(), image);
        EXPECT_EQ(device.stats().badPackets, 0u);
        EXPECT_EQ(rig.run.stats().resendsAsked, device.stats().resendsAsked);
        EXPECT_EQ(rig.status.progressPositions().back(), rig.image.totalPackets);
    }
}

TEST(UpgradeRun, ResendsInARowPastTheLimitEndTheRun) {
    struct Case {
        const char* what;
        unsigned maxResends;
        std::optional<ResendStorm> storm;
        unsigned resendEvery;
        RunOutcome outcome;
        std::string line;  // the last before "The End!"
        std::uint32_t resendsAsked;
    };
    const Case cases[] = {
        {"fifteen in a row, under the default limit", timing::kDefaultMaxResends,
         ResendStorm{1, 15}, 0, RunOutcome::Updated, "Please turn off the power and restart!", 15},
        {"for ever: the twenty-first ends it", timing::kDefaultMaxResends, ResendStorm{1, {}}, 0,
         RunOutcome::ResendLimit,
         "ERROR:: Device asked for packet 2 again 21 times in a row; stopping", 21},
        {"limit 1: one resend of every second packet", 1, std::nullopt, 2, RunOutcome::Updated,
         "Please turn off the power and restart!", 2},
        {"limit 1: the first packet asked for twice", 1, ResendStorm{0, 2}, 0,
         RunOutcome::ResendLimit,
         "ERROR:: Device asked for packet 1 again 2 times in a row; stopping", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        RunSettings settings;
        settings.maxResends = c.maxResends;
        rig.run.setSettings(settings);
        const Bytes image = patternImage(100);  // four packets
        rig.load(image);
        DeviceConfig config;
        config.storm = c.storm;
        config.resendEvery = c.resendEvery;
        DeviceModel& device = rig.deviceOnPair(config);

        const RunOutcome outcome = rig.start();
        EXPECT_EQ(outcome, c.outcome);
        // A run that ended part way advises restarting the device.
        Lines ending{c.line, "The End!"};
        if (outcome != RunOutcome::Updated) ending.insert(ending.begin() + 1, kRestartAdvice);
        const Lines lines = rig.status.logLines();
        ASSERT_GE(lines.size(), ending.size());
        EXPECT_EQ(Lines(lines.end() - static_cast<std::ptrdiff_t>(ending.size()), lines.end()),
                  ending);
        EXPECT_EQ(rig.run.stats().resendsAsked, c.resendsAsked);
        // The request past the limit is not answered.
        EXPECT_EQ(rig.run.stats().mostResendsInARow, std::min(c.resendsAsked, c.maxResends));
        const bool updated = outcome == RunOutcome::Updated;
        EXPECT_EQ(device.stats().complete, updated);
        EXPECT_TRUE(std::equal(device.image().begin(), device.image().end(), image.begin()));
        EXPECT_EQ(exitCodeFor(outcome), updated ? kExitOk : kExitStalled);
    }
}

// A transport that answers each request from the arming (as JACK does,
// within the cycle) changes nothing the run does or says: the same bytes in
// the same order, the same figures, the same ending. A device that answers
// at once has its next request in before the worker has looked at the one
// the transport answered; one that takes a moment finds every arming ready.
TEST(UpgradeRun, ArmedRepliesWriteTheSameBytesAndEndTheSameWay) {
    struct Case {
        const char* what;
        std::size_t imageSize;
        unsigned maxResends;
        DeviceConfig device;
        RunOutcome outcome;
    };
    DeviceConfig resends;
    resends.resendEvery = 3;
    DeviceConfig storm;
    storm.storm = ResendStorm{2, {}};
    DeviceConfig twice;
    twice.storm = ResendStorm{0, 2};
    DeviceConfig silent;
    silent.silentAfter = 5;
    const Case cases[] = {
        {"a whole image", 1000, timing::kDefaultMaxResends, {}, RunOutcome::Updated},
        {"every third packet asked for again", 300, timing::kDefaultMaxResends, resends,
         RunOutcome::Updated},
        {"one packet asked for again for ever", 300, 4, storm, RunOutcome::ResendLimit},
        {"the first packet asked for twice, limit 1", 100, 1, twice, RunOutcome::ResendLimit},
        {"a device that falls silent", 300, timing::kDefaultMaxResends, silent,
         RunOutcome::Stalled},
    };
    for (const auto& c : cases) {
        for (const Clock::Duration delay : {Clock::Duration{}, Clock::Duration{2ms}}) {
            SCOPED_TRACE(std::string(c.what) +
                         (delay == Clock::Duration{} ? ", at once" : ", in 2 ms"));
            const Bytes image = patternImage(c.imageSize);
            DeviceConfig device = c.device;
            device.replyDelay = delay;
            struct Seen {
                RunOutcome outcome;
                Lines lines;
                std::vector<std::uint32_t> progress;
                std::vector<Bytes> wire;
                RunStats stats;
                std::uint32_t packetsSent;
                Bytes received;
                std::int64_t ms;
                unsigned armedSent;
            };
            auto runOnce = [&](bool armed) {
                Rig rig;
                rig.backend.setArmedReplies(armed);
                RunSettings settings;
                settings.stallTimeout = 2s;
                settings.maxResends = c.maxResends;
                rig.run.setSettings(settings);
                rig.load(image);
                DeviceModel& model = rig.deviceOnPair(device);
                const RunOutcome outcome = rig.start();
                return Seen{outcome,
                            rig.status.logLines(),
                            rig.status.progressPositions(),
                            rig.wire(),
                            rig.run.stats(),
                            rig.state().packetsSent,
                            model.image(),
                            rig.ms(),
                            rig.backend.armedRepliesSent()};
            };
            const Seen plain = runOnce(false);
            const Seen armed = runOnce(true);
            EXPECT_EQ(plain.outcome, c.outcome);
            EXPECT_EQ(armed.outcome, c.outcome);
            EXPECT_EQ(armed.lines, plain.lines);
            EXPECT_EQ(armed.progress, plain.progress);
            EXPECT_EQ(armed.wire, plain.wire);
            EXPECT_EQ(armed.packetsSent, plain.packetsSent);
            EXPECT_EQ(armed.stats.packetsSent, plain.stats.packetsSent);
            EXPECT_EQ(armed.stats.resendsAsked, plain.stats.resendsAsked);
            EXPECT_EQ(armed.stats.mostResendsInARow, plain.stats.mostResendsInARow);
            EXPECT_EQ(armed.received, plain.received);
            EXPECT_EQ(armed.ms, plain.ms);
            EXPECT_EQ(plain.armedSent, 0u);
            EXPECT_GT(armed.armedSent, 0u);
            // Given the moment, every packet but the first (requested during
            // the pause after StartWrite) left from the arming.
            if (delay > Clock::Duration{}) {
                EXPECT_EQ(armed.armedSent + 1, armed.stats.packetsSent);
            }
        }
    }
}

TEST(UpgradeRun, OnlyARequestForANewPacketPutsOffTheStallTimeout) {
    const Bytes image = patternImage(40);  // two packets
    ScriptedRig rig(image);
    RunSettings settings;
    settings.stallTimeout = 1s;
    settings.maxResends = 1000;
    rig.run.setSettings(settings);
    rig.note(kNext, 100ms);
    for (auto at = 200ms; at <= 3000ms; at += 100ms) rig.note(kResend, at);

    EXPECT_EQ(rig.start(), RunOutcome::Stalled);
    const Lines lines = rig.status.logLines();
    EXPECT_EQ(
        Lines(lines.end() - 3, lines.end()),
        (Lines{"ERROR:: Device stopped responding at packet 1 of 2", kRestartAdvice, "The End!"}));
    // The next at 100 ms is the last progress; the resends after it, ten of
    // them answered, put nothing off.
    EXPECT_EQ(rig.run.stats().resendsAsked, 10u);
    EXPECT_EQ(rig.ms(), 1100 + 3);
}

// Stands for the lock that other programs see: refuses in the name of a
// holder, or takes the output and notes what had been sent by then. Like any
// lock, it must outlive the ports that use it (they let go of it as they
// close): declare it before the rig, then watch the rig's backend.
class FakeOutputLock final : public OutputLock {
public:
    explicit FakeOutputLock(std::string holder) : holder_(std::move(holder)) {}
    void watch(const MemoryBackend& backend) { backend_ = &backend; }
    Claim acquire(const std::string& key, const std::string& output) override {
        claims.push_back(output);
        keys.push_back(key);
        sentAtClaim = backend_->sent().size();
        if (!holder_.empty())
            return {Claim::Kind::Busy,
                    "output '" + output + "' is being written by " + holder_ +
                        "; wait for it to finish",
                    "Output '" + output + "' is locked by " + holder_};
        held = true;
        return {};
    }
    void release() override { held = false; }

    std::vector<std::string> claims;
    std::vector<std::string> keys;
    std::size_t sentAtClaim = 0;
    bool held = false;

private:
    const MemoryBackend* backend_ = nullptr;
    std::string holder_;
};

TEST(UpgradeRun, AnOutputAnotherProgramIsWritingIsLeftAlone) {
    FakeOutputLock lock("vantrel-cli (pid 4242)");
    Rig rig;
    lock.watch(rig.backend);
    rig.load(patternImage(100));
    DeviceModel& device = rig.deviceOnPair();
    rig.ports.useOutputLock(&lock);

    const RunOutcome outcome = rig.start();
    EXPECT_EQ(outcome, RunOutcome::OutputBusy);
    EXPECT_EQ(exitCodeFor(outcome), kExitFailed);
    EXPECT_EQ(rig.status.logLines(),
              (Lines{"Finding MIDI device...", "Success to find midi in out device!", kFoundLine,
                     "ERROR:: output 'device' is being written by vantrel-cli (pid 4242); wait "
                     "for it to finish",
                     "Output 'device' is locked by vantrel-cli (pid 4242)", "The End!"}));
    EXPECT_EQ(lock.claims, Lines{"device"});
    EXPECT_EQ(lock.keys, Lines{rig.backend.outputIdentity(0)}) << "keyed by the device";
    EXPECT_EQ(rig.wire(), std::vector<Bytes>{toBytes(buildProbe(kModel))}) << "no StartWrite";
    EXPECT_EQ(device.expectedPackets(), 0u);
    EXPECT_FALSE(rig.backend.outputIsOpen(0)) << "the output is closed again";
    EXPECT_FALSE(rig.backend.inputIsOpen(0));
}

TEST(UpgradeRun, TheOutputIsClaimedBeforeStartWriteAndLetGoWhenTheWritingEnds) {
    for (const bool stalls : {false, true}) {
        SCOPED_TRACE(stalls ? "the device falls silent" : "the transfer completes");
        FakeOutputLock lock("");
        Rig rig;
        lock.watch(rig.backend);
        rig.run.setSettings({2s});
        rig.load(patternImage(100));
        DeviceConfig config;
        if (stalls) config.silentAfter = 2;
        rig.deviceOnPair(config);
        rig.ports.useOutputLock(&lock);

        EXPECT_EQ(rig.start(), stalls ? RunOutcome::Stalled : RunOutcome::Updated);
        EXPECT_EQ(lock.claims, Lines{"device"});
        EXPECT_EQ(lock.sentAtClaim, 1u) << "claimed after the probe, before StartWrite";
        EXPECT_FALSE(lock.held) << "let go once nothing more is written";
        EXPECT_TRUE(rig.backend.outputIsOpen(0)) << "while the output itself stays open";
    }
}

}  // namespace
}  // namespace vantrel
