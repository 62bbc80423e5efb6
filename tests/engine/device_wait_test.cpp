// Waiting for a device, or a port named on the command line, to appear; on
// virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/device_wait.h"
#include "engine/recording_status.h"
#include "engine/virtual_clock.h"
#include "midi/port_set.h"
#include "sim/device_model.h"
#include "sim/memory_backend.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

const ModelId kModel{{'A', 'B', 'C', 'D', 'E'}};

struct Rig {
    explicit Rig(Clock::Duration timeout) : wait(ports, status, clock, timeout) {}
    VirtualClock clock;
    RecordingStatus status;
    MemoryBackend backend{clock, clock};
    MidiPortSet ports{backend};
    DeviceWait wait;

    // A device plugged in `after` from now, on ports of its own.
    void plugIn(Clock::Duration after, const std::string& name, DeviceConfig config = {}) {
        const auto plug = [this, name, config] {
            const unsigned n = backend.addPortPair({name});
            backend.attachDevice(config, n, n);
        };
        if (after == Clock::Duration::zero())
            plug();
        else
            clock.schedule(after, plug);
    }
};

TEST(DeviceWait, EndsWhenTheDeviceAppears) {
    struct Case {
        const char* name;
        std::optional<Clock::Duration> plugged;  // none: never
        DeviceConfig device;
        WaitEnd end;
        std::vector<std::string> lines;
        Clock::Duration from;  // when it ends: at least, and less than
        Clock::Duration until;
    };
    DeviceConfig normal;
    normal.normalAnswers = 100;
    DeviceConfig otherModel;
    otherModel.modelId = {{'A', 'B', 'C', 'D', 'F'}};
    // A look is a scan: Probes, then a second of listening for late answers.
    // The time left is said after the first look, and every 5 s.
    const std::string waiting = "waiting for a device of model ABCDE... ";
    const Case cases[] = {
        {"there at once: nothing said", 0ms, {}, WaitEnd::Found, {}, 0ms, 2s},
        {"plugged in after 3 s", 3s, {}, WaitEnd::Found, {waiting + "11 s"}, 3s, 5s},
        {"in normal mode counts too", 3s, normal, WaitEnd::Found, {waiting + "11 s"}, 3s, 5s},
        // The look under way when the time runs out is finished.
        {"another model never ends it",
         1s,
         otherModel,
         WaitEnd::TimedOut,
         {waiting + "11 s", waiting + "5 s"},
         12s,
         13s + 500ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(12s);
        // One port pair without a device, so that the first look has an
        // input to listen to and an output to probe.
        rig.backend.addPortPair({"empty"});
        if (c.plugged) rig.plugIn(*c.plugged, "device", c.device);
        EXPECT_EQ(rig.wait.forDevice(kModel), c.end);
        EXPECT_EQ(rig.status.logLines(), c.lines);
        EXPECT_GE(rig.clock.now(), c.from);
        EXPECT_LT(rig.clock.now(), c.until);
        EXPECT_FALSE(rig.backend.inputIsOpen(0));
    }
}

TEST(DeviceWait, PinnedOutputsMustAllExist) {
    Rig rig(10s);
    rig.backend.addPortPair({"USB MIDI 1"});
    rig.plugIn(2s, "USB MIDI 2");
    EXPECT_EQ(rig.wait.forOutputs({"usb midi 1", "MIDI 2"}), WaitEnd::Found);
    EXPECT_GE(rig.clock.now(), 2s);
    EXPECT_LT(rig.clock.now(), 3s);
    EXPECT_EQ(rig.status.logLines(),
              std::vector<std::string>{"waiting for MIDI output 'MIDI 2'... 10 s"});

    // The time is the object's: what is left of it after the first wait.
    EXPECT_EQ(rig.wait.forOutputs({"USB MIDI 3"}), WaitEnd::TimedOut);
    EXPECT_EQ(rig.clock.now(), 10s);
}

TEST(DeviceWait, CancelEndsIt) {
    Rig rig(60s);
    rig.clock.schedule(4s, [&rig] { rig.wait.requestCancel(); });
    EXPECT_EQ(rig.wait.forOutputs({"nowhere"}), WaitEnd::Cancelled);
    EXPECT_LT(rig.clock.now(), 5s);
}

}  // namespace
}  // namespace vantrel
