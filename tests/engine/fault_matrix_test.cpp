// Whole runs on virtual time against simulated devices with every fault the
// tool must live with, drawn at random from a fixed seed (fault_draw.h). Each
// scenario's ending comes from fault_oracle.h, which knows the rules and the
// device's settings but not the engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/loaded_image.h"
#include "engine/recording_status.h"
#include "engine/virtual_clock.h"
#include "fault_draw.h"
#include "fault_oracle.h"
#include "midi/output_lock.h"
#include "midi/port_set.h"
#include "sim/memory_backend.h"

namespace vantrel::fault {
namespace {

constexpr std::uint64_t kSeed = 0x5EED'FA17'0000'0009ull;
constexpr unsigned kScenarios = 2000;
// A run that calls the clock this often has stopped making progress.
constexpr unsigned long kMaxClockCalls = 1'000'000;

// Passes every call on, and cancels a run that has gone on past its bound
// in virtual time or in calls, so that a fault can fail the test, never hang it.
class WatchdogClock final : public Clock {
public:
    explicit WatchdogClock(VirtualClock& inner) : inner_(inner) {}
    void watch(UpgradeRun& run, Clock::TimePoint bound) {
        run_ = &run;
        bound_ = bound;
    }
    bool fired() const { return fired_; }

    TimePoint now() override { return inner_.now(); }
    void sleepFor(Duration d) override {
        inner_.sleepFor(d);
        check();
    }
    void waitUntil(TimePoint deadline) override {
        inner_.waitUntil(deadline);
        check();
    }
    void wake() override { inner_.wake(); }

private:
    void check() {
        if (fired_ || run_ == nullptr) return;
        if (++calls_ > kMaxClockCalls || inner_.now() > bound_) {
            fired_ = true;
            run_->requestCancel();
        }
    }
    VirtualClock& inner_;
    UpgradeRun* run_ = nullptr;
    TimePoint bound_{};
    unsigned long calls_ = 0;
    bool fired_ = false;
};

// Records the claims instead of locking files, which other tests running at
// the same time would see.
class ClaimRecorder final : public OutputLock {
public:
    Claim acquire(const std::string&, const std::string& output) override {
        claims.push_back(output);
        held = true;
        return {};
    }
    void release() override { held = false; }
    std::vector<std::string> claims;
    bool held = false;
};

Bytes imageOf(std::size_t size, unsigned index) {
    Bytes image(size);
    for (std::size_t k = 0; k < size; ++k)
        image[k] = static_cast<std::uint8_t>(k * 131 + index * 7 + (k >> 8));
    return image;
}

// Generous: ten passes over every output at the longest wait, then a stall
// time-out per packet.
Clock::TimePoint boundOf(const Scenario& s) {
    const Clock::Duration discovery =
        kPasses * (s.outputs * (kOpenPause + kLongestWait + 10ms) + kNormalPause + kBetweenPasses);
    return discovery + (s.packets() + 2) * (s.settings.stallTimeout + 10ms) + 2s;
}

// Scenarios per kind and ending.
using Tally = std::map<std::pair<Kind, Ending>, unsigned>;

// `armed`: the transport answers armed requests itself, as JACK does.
void runScenario(const Scenario& s, Rng& rng, Tally& tally, bool armed) {
    SCOPED_TRACE(describe(s));
    const Expected want = expectedEnding(s);
    const std::uint32_t total = s.packets();

    VirtualClock clock;
    WatchdogClock watchdog(clock);
    RecordingStatus status;
    MemoryBackend backend(clock, clock);
    backend.setArmedReplies(armed);
    ClaimRecorder claims;
    MidiPortSet ports(backend);
    ports.useOutputLock(&claims);
    UpgradeRun run(ports, status, watchdog, s.settings);

    const Bytes image = imageOf(s.imageSize, s.index);
    const LoadedImage loaded = makeLoadedImage(kModel, image);

    DeviceModel* device = nullptr;
    DeviceModel* twin = nullptr;
    DeviceModel* other = nullptr;
    for (unsigned k = 0; k < s.outputs; ++k) {
        MemoryBackend::PortOptions port{"port " + std::to_string(k)};
        if (k == s.deviceOutput) {
            port.name = "device";
            port.failSend = s.failSend;
            port.vanishAfterSends = s.vanishAfterSends;
            port.vanishAfterAnswers = s.vanishAfterAnswers;
        }
        if (k == s.twinOutput) port.name = "twin";
        backend.addPortPair(port);
        if (k == s.deviceOutput) device = &backend.attachDevice(s.device, k, k);
        if (k == s.twinOutput) twin = &backend.attachDevice(s.twin, k, k);
        if (k == s.otherModelOutput) {
            DeviceConfig config;
            config.modelId = kOtherModel;
            other = &backend.attachDevice(config, k, k);
        }
    }
    for (unsigned k = 0; k < s.strays; ++k)
        backend.inject(rng.below(s.outputs), strayMessage(rng), rng.ms(kStrayHorizon));

    const Clock::TimePoint bound = boundOf(s);
    watchdog.watch(run, bound);
    const RunOutcome outcome = run.onStartUpgrade(loaded);
    const auto lines = status.logLines();

    ASSERT_FALSE(watchdog.fired()) << "no ending within " << bound.count() << "us of virtual time";
    EXPECT_EQ(outcome, want.outcome())
        << "got " << outcomeName(outcome) << ", expected " << endingName(want.ending);
    const bool hasLine = std::find(lines.begin(), lines.end(), want.line(total)) != lines.end();
    EXPECT_TRUE(hasLine) << "missing \"" << want.line(total) << "\"; last line \"" << lines.back()
                         << "\"";
    for (unsigned k = 0; k < s.outputs; ++k) {
        EXPECT_FALSE(backend.inputIsOpen(k));
    }
    EXPECT_FALSE(claims.held) << "the output is let go when the write phase ends";

    DeviceModel* winner = want.twinWins ? twin : device;
    const std::string winnerPort = want.twinWins ? "twin" : "device";
    if (want.ending == Ending::NoDevice) {
        EXPECT_EQ(run.stats().passes, kPasses);
        EXPECT_TRUE(claims.claims.empty());
        for (const auto& sent : backend.sent()) {
            EXPECT_EQ(sent.bytes.size(), 9u) << "only probes";
        }
    } else {
        EXPECT_EQ(run.stats().passes, want.passes);
        EXPECT_EQ(lines.back(), "The End!");
        EXPECT_EQ(claims.claims, std::vector<std::string>{winnerPort});
        const unsigned winnerOutput = want.twinWins ? *s.twinOutput : s.deviceOutput;
        bool probesOnly = true;
        for (const auto& sent : backend.sent())
            if (sent.output != winnerOutput) probesOnly = probesOnly && sent.bytes.size() == 9;
        EXPECT_TRUE(probesOnly) << "only the winner's output gets more than probes";
        const Bytes& got = winner->image();
        ASSERT_LE(got.size(), image.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin())) << "a wrong byte written";
        if (want.ending == Ending::Updated) {
            EXPECT_EQ(got, image);
            EXPECT_TRUE(winner->stats().complete);
        }
    }
    for (DeviceModel* idle : {want.twinWins ? device : twin, other}) {
        if (idle != nullptr) {
            EXPECT_EQ(idle->expectedPackets(), 0u) << "no StartWrite to it";
        }
    }
    EXPECT_LE(clock.now(), bound);
    ++tally[{s.kind, want.ending}];
}

void runMatrix(bool armed) {
    std::uint64_t seed = kSeed;
    // Another seed explores further; the failing scenario's line says which.
    if (const char* text = std::getenv("VANTREL_FAULT_SEED"))
        seed = std::strtoull(text, nullptr, 0);
    Rng rng(seed);
    Tally tally;
    unsigned slowBeforeOther = 0;  // a late answer that lands in another model's window
    for (unsigned index = 0; index < kScenarios; ++index) {
        const Scenario s = drawScenario(rng, index);
        runScenario(s, rng, tally, armed);
        if (s.kind == Kind::Slow && s.otherModelOutput == s.deviceOutput + 1) ++slowBeforeOther;
        if (::testing::Test::HasFatalFailure()) break;
    }

    const Ending endings[] = {Ending::Updated, Ending::Stalled, Ending::ResendLimit, Ending::Lost,
                              Ending::NoDevice};
    std::cout << (armed ? "fault matrix, armed replies, seed 0x" : "fault matrix, seed 0x")
              << std::hex << seed << std::dec << ", " << kScenarios << " scenarios by ending:";
    for (const Ending e : endings) {
        unsigned count = 0;
        for (const auto& [key, n] : tally)
            if (key.second == e) count += n;
        std::cout << " " << endingName(e) << " " << count << (e == Ending::NoDevice ? "\n" : ",");
        EXPECT_GT(count, 0u) << "the draw never reached " << endingName(e);
    }
    for (const Kind k : {Kind::Fast, Kind::Slow, Kind::Twins, Kind::Ports}) {
        std::cout << "  " << kindName(k) << ":";
        for (const Ending e : endings) std::cout << " " << endingName(e) << " " << tally[{k, e}];
        std::cout << "\n";
    }
    std::cout << "  slow device with another model's right after it: " << slowBeforeOther
              << std::endl;
    EXPECT_GT(slowBeforeOther, 0u) << "the draw never put another model after a slow device";
}

TEST(FaultMatrix, EveryScenarioEndsAsTheRulesSay) {
    runMatrix(false);
}

// The same scenarios where the transport sends the packet that answers each
// request by itself: every ending, line and byte written stays the same.
TEST(FaultMatrix, ArmedRepliesEndEveryScenarioTheSameWay) {
    runMatrix(true);
}

}  // namespace
}  // namespace vantrel::fault