// Asking a device that has been written which version it runs once it has
// been switched off and on, on virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/loaded_image.h"
#include "engine/protocol.h"
#include "engine/recording_status.h"
#include "engine/update_verify.h"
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

// A device at 1.01 written a file of V1.02, then verified.
struct Rig {
    VirtualClock clock;
    RecordingStatus status;
    LoadedImage image = makeLoadedImage(kModel, Bytes(60, 0x5A), {'1', '0', '2'});
    MemoryBackend backend{clock, clock};
    MidiPortSet ports{backend};
    UpgradeRun run{ports, status, clock};
    UpdateVerifier verifier{ports, status, clock};
    Clock::TimePoint verifyStart{};

    DeviceModel& device(DeviceConfig config, const std::string& name = "device") {
        const unsigned n = backend.addPortPair({name});
        return backend.attachDevice(config, n, n);
    }

    // `meanwhile` changes the machine between the write and the verify.
    VerifyResult writeThenVerify(Clock::Duration timeout,
                                 const std::function<void()>& meanwhile = {}) {
        EXPECT_EQ(run.onStartUpgrade(image), RunOutcome::Updated);
        const auto found = run.found();
        EXPECT_TRUE(found.has_value());
        if (meanwhile) meanwhile();
        status.clear();
        verifyStart = clock.now();
        return verifier.verify(*found, image, timeout);
    }

    Clock::Duration took() { return clock.now() - verifyStart; }

    std::vector<std::string> linesWith(const std::string& part) const {
        std::vector<std::string> found;
        for (const auto& line : status.logLines())
            if (line.find(part) != std::string::npos) found.push_back(line);
        return found;
    }

    // Probes sent after the write, by output.
    std::vector<unsigned> probedOutputs() const {
        std::vector<unsigned> outputs;
        const auto built = buildProbe(kModel);
        const Bytes probe(built.begin(), built.end());
        bool afterWrite = false;
        for (const auto& s : backend.sent()) {
            if (s.bytes.size() > 9) afterWrite = true;  // a DataPacket
            if (afterWrite && s.bytes == probe) outputs.push_back(s.output);
        }
        return outputs;
    }
};

DeviceConfig restarting(std::optional<Clock::Duration> after,
                        std::optional<std::uint32_t> version) {
    DeviceConfig config;
    config.firmwareVersion = 101;
    config.restartAfter = after;
    config.restartVersion = version;
    return config;
}

struct Case {
    const char* name;
    DeviceConfig device;
    Clock::Duration timeout;
    VerifyEnd end;
    std::optional<std::uint32_t> versionAfter;
    bool restarted;
    const char* line;  // a part of the line that says how it ended
    // When it ended, after the verify started: at least, and less than.
    Clock::Duration from;
    Clock::Duration until;
};

TEST(UpdateVerifier, EndsOnTheAnswerAfterTheRestart) {
    const Case cases[] = {
        {"back with the file's version", restarting(3s, 102), 120s, VerifyEnd::Verified, 102, true,
         "Verified: device now reports 1.02 (file V1.02)", 3s,
         3s + timing::kVerifyProbeInterval + 100ms},
        {"back with the old version", restarting(3s, 101), 120s, VerifyEnd::Mismatch, 101, true,
         "ERROR:: Version mismatch: device now reports 1.01, not the file's V1.02", 3s,
         3s + timing::kVerifyProbeInterval + 100ms},
        {"back at once with the file's version", restarting(0ms, 102), 120s, VerifyEnd::Verified,
         102, false, "Verified", 0ms, 100ms},
        // Not switched off: it answers as before, which proves nothing.
        {"never restarted", DeviceConfig{}, 15s, VerifyEnd::TimedOut, 101, false,
         "ERROR:: Not verified: the device still reports 1.01 (file V1.02) and was not seen to "
         "restart within 15 s",
         15s, 15s + 100ms},
        {"never back", restarting(1h, 102), 15s, VerifyEnd::TimedOut, std::nullopt, true,
         "ERROR:: Not verified: the device did not answer again within 15 s", 15s, 15s + 100ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.device(c.device);
        const VerifyResult result = rig.writeThenVerify(c.timeout);
        EXPECT_EQ(result.end, c.end);
        EXPECT_EQ(result.versionAfter, c.versionAfter);
        EXPECT_EQ(result.restarted, c.restarted);
        EXPECT_EQ(rig.linesWith(c.line).size(), 1u);
        EXPECT_GE(rig.took(), c.from);
        EXPECT_LT(rig.took(), c.until);
        EXPECT_FALSE(rig.backend.inputIsOpen(0));
        EXPECT_FALSE(rig.backend.outputIsOpen(0));
    }
}

TEST(UpdateVerifier, SaysSoAtTheStartAndCountsDown) {
    Rig rig;
    rig.device(restarting(25s, 102));
    EXPECT_EQ(rig.writeThenVerify(120s).end, VerifyEnd::Verified);
    const auto lines = rig.status.logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(),
              "Verifying: switch the device off and on; waiting up to 120 s for it to answer "
              "again");
    EXPECT_EQ(rig.linesWith("answer again: "),
              (std::vector<std::string>{
                  "Waiting for the device to answer again: 110 s left",
                  "Waiting for the device to answer again: 100 s left",
              }));
}

TEST(UpdateVerifier, AnotherDeviceOfTheModelIsNeverTakenForIt) {
    Rig rig;
    // Ours comes back with the old version; another device of the model on
    // ports of its own runs the file's version, and once ours has been
    // written a third, plugged in meanwhile, hears our output but answers on
    // an input of its own.
    rig.device(restarting(2s, 101));
    DeviceConfig current;
    current.firmwareVersion = 102;
    rig.device(current, "other");
    const unsigned extraInput = rig.backend.addInput({"listener"});

    const VerifyResult result =
        rig.writeThenVerify(120s, [&] { rig.backend.attachDevice(current, 0, extraInput); });
    EXPECT_EQ(result.end, VerifyEnd::Mismatch);
    EXPECT_EQ(result.versionAfter, 101u);
    const auto outputs = rig.probedOutputs();
    ASSERT_FALSE(outputs.empty());
    EXPECT_TRUE(std::all_of(outputs.begin(), outputs.end(), [](unsigned o) { return o == 0; }))
        << "only the written device's output is probed";
    EXPECT_FALSE(rig.backend.inputIsOpen(extraInput));
}

TEST(UpdateVerifier, AnotherDeviceAnsweringMeansNothingWhileOursIsAway) {
    Rig rig;
    rig.device(restarting(1h, 102));
    DeviceConfig current;
    current.firmwareVersion = 102;
    const unsigned extraInput = rig.backend.addInput({"listener"});

    const VerifyResult result =
        rig.writeThenVerify(5s, [&] { rig.backend.attachDevice(current, 0, extraInput); });
    EXPECT_EQ(result.end, VerifyEnd::TimedOut);
    EXPECT_EQ(result.versionAfter, std::nullopt);
}

TEST(UpdateVerifier, CancelEndsTheWait) {
    Rig rig;
    rig.device(restarting(1h, 102));
    // 4 s from the start of the write, which takes well under that.
    rig.clock.schedule(4s, [&rig] { rig.verifier.requestCancel(); });
    const VerifyResult result = rig.writeThenVerify(120s);
    EXPECT_EQ(result.end, VerifyEnd::Cancelled);
    EXPECT_LT(rig.clock.now(), Clock::TimePoint{5s});
    EXPECT_EQ(rig.linesWith("Verifying cancelled.").size(), 1u);
}

}  // namespace
}  // namespace vantrel
