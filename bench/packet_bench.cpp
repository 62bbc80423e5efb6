#include <benchmark/benchmark.h>

#include <vector>

#include "engine/loaded_image.h"
#include "engine/protocol.h"
#include "engine/recording_status.h"
#include "engine/upgrade.h"
#include "engine/virtual_clock.h"
#include "midi/port_set.h"
#include "sim/memory_backend.h"

namespace vantrel {
namespace {

std::vector<std::uint8_t> image(std::size_t size) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t k = 0; k < size; ++k) out[k] = static_cast<std::uint8_t>(k * 131 + 17);
    return out;
}

// Building every packet of a 1 MiB image: the cost per packet on the worker.
void BM_BuildDataPackets(benchmark::State& state) {
    const auto body = image(1 << 20);
    const std::uint32_t total = packetCount(body.size());
    for (auto _ : state) {
        for (std::uint32_t i = 0; i < total; ++i) {
            auto packet = buildDataPacket(body, total, i);
            benchmark::DoNotOptimize(packet);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_BuildDataPackets)->Unit(benchmark::kMillisecond);

// A whole run on virtual time against the device model: the engine's own
// overhead per packet, with no MIDI and no waiting.
void BM_WholeRunOnVirtualTime(benchmark::State& state) {
    const auto body = image(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        VirtualClock clock;
        RecordingStatus status;
        const LoadedImage upgrade = makeLoadedImage(ModelId{{'A', 'B', 'C', 'D', 'E'}}, body);
        MemoryBackend backend(clock, clock);
        const unsigned n = backend.addPortPair({"device"});
        backend.attachDevice({}, n, n);
        MidiPortSet ports(backend);
        UpgradeRun run(ports, status, clock);
        if (run.onStartUpgrade(upgrade) != RunOutcome::Updated) state.SkipWithError("run failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WholeRunOnVirtualTime)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel
