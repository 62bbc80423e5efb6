// A whole upgrade run on virtual time against a device whose every answer
// and delay the fuzzer decides (see scripted_device.h), among up to twelve
// port pairs of several kinds. Whatever the device does, the run must end,
// send nothing but Probes, the one StartWrite and packets of the image, and
// say "Update Complete!" only once every packet went out. When the device
// keeps to the protocol, the run must update it with exactly the body.
//
// Input: nine setup bytes (see setupFrom), the prelude of unsolicited messages
// (ScriptedDevice::schedulePrelude), then the device's script.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "engine/loaded_image.h"
#include "engine/protocol.h"
#include "engine/recording_status.h"
#include "engine/upgrade.h"
#include "engine/virtual_clock.h"
#include "fuzz/byte_reader.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/scripted_device.h"
#include "midi/port_set.h"
#include "sim/device_model.h"
#include "sim/memory_backend.h"

namespace {

using namespace vantrel;
using fuzz::ByteReader;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const ModelId kModel = {'A', 'B', 'C', 'D', 'E'};
constexpr std::size_t kMaxImage = 600;
constexpr unsigned kMaxPairs = 12;  // two more than a run accepts
constexpr auto kRebootStep = 250ms;
constexpr auto kLatencyStep = 4ms;
constexpr auto kCancelStep = 100ms;
constexpr unsigned kMaxStallSeconds = 30;
// Far more sends than any ending run makes: every packet many times over
// for each message the script could have added or doubled.
constexpr std::size_t kSendsPerStep = 64;
constexpr std::size_t kBaseSends = 200;
constexpr std::size_t kRequestsPerSend = 3;
constexpr std::size_t kMaxPrelude = 8;
// Longer than any delay a script can give an answer, transport included.
constexpr auto kLongestDelay = 2s;
// Discovery's own worst case: ten passes, each with ten seconds of empty
// port counts, ten outputs with their longest waits, and the pause after it.
constexpr auto kDiscoveryBound = 10 * (10s + 10 * (10ms + 1s + 1s + 10ms) + 1s);

enum class PairKind { Plain, Echo, InputFails, SendFails };

struct Setup {
    Bytes image;
    unsigned pairs = 1;
    unsigned devicePair = 0;
    std::uint8_t pairKinds = 0;
    DeviceConfig device;
    Clock::Duration latency{};
    bool cancel = false;
    Clock::Duration cancelAt{};
    Clock::Duration stallTimeout{};
};

Setup setupFrom(ByteReader& in) {
    Setup s;
    s.image.resize(in.u16() % kMaxImage + 1);
    const std::uint8_t seed = in.byte();
    for (std::size_t k = 0; k < s.image.size(); ++k)
        s.image[k] = static_cast<std::uint8_t>((k * 37 + seed) * 0x8B);
    const std::uint8_t ports = in.byte();
    s.pairs = ports % kMaxPairs + 1;
    s.devicePair = (ports >> 4) % s.pairs;
    s.pairKinds = in.byte();
    const std::uint8_t device = in.byte();
    s.device.modelId = kModel;
    s.device.normalAnswers = device & 3;
    s.device.rebootDelay = ((device >> 2) & 7) * kRebootStep;
    s.device.garbage = (device & 0x20) != 0;
    s.device.resendEvery = device >> 6;
    s.latency = (in.byte() & 0x3F) * kLatencyStep;
    const std::uint8_t cancel = in.byte();
    s.cancel = (cancel & 0x80) != 0;
    s.cancelAt = (cancel & 0x7F) * kCancelStep;
    s.stallTimeout = std::chrono::seconds(in.byte() % kMaxStallSeconds + 1);
    return s;
}

PairKind kindOf(const Setup& s, unsigned pair) {
    return static_cast<PairKind>((s.pairKinds >> (2 * (pair % 4))) & 3);
}

bool isDataPacketFrame(std::span<const std::uint8_t> m) {
    return m.size() > kStartWriteSize && m[0] == kSysExStart &&
           std::equal(kWriteTag.begin(), kWriteTag.end(), m.begin() + 3);
}

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Every message sent is a Probe for the model, the StartWrite for the image,
// or one of the image's packets; returns the packets' indices, in order.
std::vector<std::uint32_t> checkWire(const MemoryBackend& ports, const LoadedImage& state) {
    const auto probe = buildProbe(kModel);
    const auto startWrite = buildStartWrite(state.totalPackets);
    std::vector<std::uint32_t> indices;
    for (const auto& sent : ports.sent()) {
        const std::span<const std::uint8_t> m(sent.bytes);
        if (same(m, probe) || same(m, startWrite)) continue;
        FUZZ_CHECK(isDataPacketFrame(m), "nothing but Probes, StartWrite and packets is sent");
        const std::uint32_t remaining = std::uint32_t{m[6]} << 14 | std::uint32_t{m[7]} << 7 | m[8];
        FUZZ_CHECK(remaining >= 1 && remaining <= state.totalPackets,
                   "no packet outside the image is ever sent");
        const std::uint32_t index = state.totalPackets - remaining;
        FUZZ_CHECK(same(m, buildDataPacket(state.body, state.totalPackets, index).view()),
                   "every packet sent is the image's packet of its index");
        indices.push_back(index);
    }
    return indices;
}

// With VANTREL_FUZZ_VERBOSE set, each input's run is told on stderr: for
// reading what a corpus file or a finding does.
bool verbose() {
    static const bool on = std::getenv("VANTREL_FUZZ_VERBOSE") != nullptr;
    return on;
}

bool logged(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteReader in(data, size);
    const Setup setup = setupFrom(in);

    VirtualClock clock;
    RecordingStatus status;
    const LoadedImage state = makeLoadedImage(kModel, setup.image);

    MemoryBackend ports(clock, clock);
    ports.setRoundTripLatency(setup.latency);
    for (unsigned p = 0; p < setup.pairs; ++p) {
        MemoryBackend::PortOptions options{"pair " + std::to_string(p)};
        if (p != setup.devicePair) {
            const PairKind kind = kindOf(setup, p);
            options.echo = kind == PairKind::Echo;
            options.inputOpens = kind != PairKind::InputFails;
            options.sendFails = kind == PairKind::SendFails;
        }
        ports.addPortPair(options);
    }
    DeviceModel device(setup.device);
    fuzz::ScriptedDevice scripted(ports, clock, device, setup.devicePair, in, setup.latency);
    scripted.setSendLimit(kBaseSends + kSendsPerStep * (state.totalPackets + size));
    scripted.schedulePrelude();

    MidiPortSet portSet(scripted);
    UpgradeRun run(portSet, status, clock, RunSettings{setup.stallTimeout});
    if (setup.cancel) clock.schedule(setup.cancelAt, [&run] { run.requestCancel(); });

    const RunOutcome outcome = run.onStartUpgrade(state);
    if (verbose()) {
        for (const auto& line : status.logLines())
            std::fprintf(stderr, "  log: %s\n", line.c_str());
        std::fprintf(
            stderr, "run: %s after %lld ms, %zu sends, %u packets, protocol %s\n",
            outcomeName(outcome),
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(clock.now()).count()),
            scripted.sends(), state.totalPackets,
            scripted.followedProtocol() ? "kept" : "not kept");
    }

    // Only a pacing request renews the stall time-out, and each message the
    // device hears brings at most a few: its answer, doubled, and one added.
    const auto bound = kDiscoveryBound + (kRequestsPerSend * scripted.sends() + kMaxPrelude) *
                                             (setup.stallTimeout + kLongestDelay);
    FUZZ_CHECK(clock.now() <= bound, "the run ends within its bounded time");

    const auto indices = checkWire(ports, state);
    const auto lines = status.logLines();
    const bool complete = logged(lines, "Update Complete!");
    FUZZ_CHECK(complete == (outcome == RunOutcome::Updated),
               "\"Update Complete!\" exactly when the run updated the device");
    if (complete) {
        const std::set<std::uint32_t> distinct(indices.begin(), indices.end());
        FUZZ_CHECK(distinct.size() == state.totalPackets,
                   "\"Update Complete!\" only once every packet was sent");
    }
    for (const auto pos : status.progressPositions())
        FUZZ_CHECK(pos <= state.totalPackets, "progress never passes the packet count");
    for (unsigned p = 0; p < setup.pairs; ++p)
        FUZZ_CHECK(!ports.inputIsOpen(p), "every input is closed after the run");
    const auto events = status.events();
    FUZZ_CHECK(!events.empty() && events.back().kind == RecordingStatus::Kind::EnableStart &&
                   events.back().value == 1,
               "Start is enabled again at the end of every run");

    if (scripted.followedProtocol() && !setup.cancel && setup.pairs <= timing::kMaxOutputDevices) {
        FUZZ_CHECK(outcome == RunOutcome::Updated,
                   "a device that keeps to the protocol is updated");
        FUZZ_CHECK(device.stats().complete && device.image() == setup.image,
                   "a device that keeps to the protocol rebuilds exactly the body");
        FUZZ_CHECK(device.stats().badPackets == 0,
                   "a device that keeps to the protocol refuses none");
    }
    return 0;
}
