/*
 * Runs ManyFlash over several simulated devices on real time and real threads, and checks that a
 * stall, a cancel, a device found in normal mode or a link that cannot be made affects only the
 * device it happens to. Fleet builds one MemoryBackend per device and gives each backend every
 * device's port names. It attaches one DeviceModel per backend and wires a DeviceBoard to a
 * ScreenFile, whose text the tests read back per device through its "[name] " prefix. Each test
 * builds a Fleet, a ManyFlash over the Fleet's image and board, and then calls run with targets()
 * and links().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cli/device_board.h"
#include "cli/flash_many.h"
#include "engine/loaded_image.h"
#include "engine/protocol.h"
#include "engine/system_clock.h"
#include "engine/thread_scheduler.h"
#include "engine/upgrade.h"
#include "screen_file.h"
#include "sim/device_model.h"
#include "sim/memory_backend.h"

// Several devices written at once, each run on a thread of its own against a
// device answering from another, on real time.

namespace vantrel::cli {
namespace {

using namespace std::chrono_literals;

// A short stall time-out, so that a silent device ends its run soon.
constexpr Clock::Duration kStall = 300ms;
// The first test expects the stalled device's message to say "of 72", which is this image's packet
// count.
constexpr std::size_t kImageBytes = 2000;  // 72 packets, the last one short

// Devices on machines of their own, one machine per device's link, each
// with every device's port names so that the pinned view must pick its own.
struct Fleet {
    SystemClock clock;
    ThreadScheduler scheduler;
    ScreenFile screen;
    // These are the options the no-terminal board test uses, so every lane line is written whole
    // with its "[name] " prefix, which linesOf depends on.
    DeviceBoard board{screen.file(), clock, {false, false, 80, {}}};
    LoadedImage file;
    std::vector<std::string> names;
    std::vector<DeviceConfig> configs;
    // Owns the backends; the unique_ptr keeps each backend at a fixed address while the vector
    // grows, so the DeviceModel pointers in models stay valid as long as the Fleet lives.
    std::vector<std::unique_ptr<MemoryBackend>> machines;
    std::vector<DeviceModel*> models;

    // Image bytes are k * 29 + 3 modulo 256, so any misplaced packet changes the written image.
    // Machine k attaches its device at port index k, which is the pair named dev-(k+1). Only that
    // machine's target therefore reaches a device, and the pinned view has to pick its own port
    // among all the names.
    explicit Fleet(std::vector<DeviceConfig> deviceConfigs) : configs(std::move(deviceConfigs)) {
        std::vector<std::uint8_t> body(kImageBytes);
        for (std::size_t k = 0; k < kImageBytes; ++k)
            body[k] = static_cast<std::uint8_t>(k * 29 + 3);
        // The model id comes from a default DeviceConfig, matching the model id of every device
        // that is built from a default config.
        file = makeLoadedImage(DeviceConfig{}.modelId, std::move(body));
        for (std::size_t k = 0; k < configs.size(); ++k)
            names.push_back("dev-" + std::to_string(k + 1));
        std::vector<std::string> labels = names;
        // Sets the lanes before any run starts, one per device, labelled with the port names and
        // sized by the image's packet count and length.
        board.setLanes(labels, true, file.totalPackets, file.length());
        for (auto& config : configs) {
            auto machine = std::make_unique<MemoryBackend>(scheduler, clock);
            for (const auto& name : names) machine->addPortPair({name});
            models.push_back(&machine->attachDevice(config, machines.size(), machines.size()));
            machines.push_back(std::move(machine));
        }
    }

    // Each target uses the port name for both its output and its input, and version 101. The mode
    // lets a test present its devices as found in normal mode.
    std::vector<DeviceTarget> targets(DeviceMode mode = DeviceMode::Update) const {
        std::vector<DeviceTarget> out;
        for (const auto& name : names) out.push_back({name, name, 101, mode});
        return out;
    }

    // Link k wraps machine k in a shared_ptr whose deleter does nothing, so the Fleet keeps
    // ownership and no link may outlive it.
    LinkMaker links() {
        return [this](std::size_t k) {
            DeviceLink link;
            link.backend = std::shared_ptr<MidiBackend>(machines[k].get(), [](MidiBackend*) {});
            return link;
        };
    }

    static std::vector<RunOutcome> outcomes(const std::vector<DeviceRun>& runs) {
        std::vector<RunOutcome> out;
        for (const auto& run : runs) out.push_back(run.outcome);
        return out;
    }

    // The lines of one device, without their prefix.
    std::vector<std::string> linesOf(const std::string& name) {
        std::vector<std::string> lines;
        const std::string prefix = "[" + name + "] ";
        const std::string text = screen.text();
        std::size_t start = 0;
        // Walks the text one '\n'-ended line at a time, so a last line without a newline is not
        // seen. rfind(prefix, 0) == 0 tests whether the line starts with the prefix.
        for (auto end = text.find('\n'); end != std::string::npos;
             start = end + 1, end = text.find('\n', start)) {
            const std::string line = text.substr(start, end - start);
            if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
        }
        return lines;
    }
};

// Matches whole lines only, with no substring search.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A device that stops answering after this many packets; with 3, the run below sends exactly 3
// packets and then stalls.
DeviceConfig silentAfter(unsigned packets) {
    DeviceConfig config;
    config.silentAfter = packets;
    return config;
}

// A device that asks for a resend every n-th packet, yet still receives the whole image.
DeviceConfig resendEvery(unsigned n) {
    DeviceConfig config;
    config.resendEvery = n;
    return config;
}

// The three devices answer normally, fall silent after 3 packets, and ask for resends every 5th
// packet. The 300 ms stall time-out ends the silent one's run quickly, while the other two must
// still finish with an exact image and no bad packets.
TEST(ManyFlash, OneDeviceStallingLeavesTheOthersToFinish) {
    Fleet fleet({{}, silentAfter(3), resendEvery(5)});
    ManyFlash many(fleet.file, {kStall, timing::kDefaultMaxResends}, fleet.board);

    const auto runs = many.run(fleet.targets(), fleet.links());

    EXPECT_EQ(
        Fleet::outcomes(runs),
        (std::vector<RunOutcome>{RunOutcome::Updated, RunOutcome::Stalled, RunOutcome::Updated}));
    EXPECT_EQ(fleet.models[0]->image(), fleet.file.body);
    EXPECT_EQ(fleet.models[2]->image(), fleet.file.body);
    EXPECT_EQ(runs[0].packetsSent, fleet.file.totalPackets);
    EXPECT_EQ(runs[1].packetsSent, 3u);
    // Asking for a resend on every fifth of 72 packets makes more than ten requests.
    EXPECT_GT(runs[2].resendsAsked, 10u);
    EXPECT_EQ(fleet.models[0]->stats().badPackets, 0u);
    EXPECT_EQ(fleet.models[2]->stats().badPackets, 0u);
    // An updated run records how long its write took.
    ASSERT_TRUE(runs[0].writeTime);
    // Every machine carried messages to its own device's output only.
    for (std::size_t k = 0; k < fleet.machines.size(); ++k)
        for (const auto& sent : fleet.machines[k]->sent()) EXPECT_EQ(sent.output, k);

    for (const char* name : {"dev-1", "dev-3"}) {
        const auto lines = fleet.linesOf(name);
        for (const char* line : {"Finding MIDI device...", "Success to find midi in out device!",
                                 "Flash writing", "Update Complete!", "The End!"})
            EXPECT_TRUE(contains(lines, line)) << name << ": " << line;
    }
    EXPECT_TRUE(
        contains(fleet.linesOf("dev-2"), "ERROR:: Device stopped responding at packet 3 of 72"));
    EXPECT_FALSE(contains(fleet.linesOf("dev-2"), "Update Complete!"));
}

// A cancel requested before run() makes every run end as Cancelled, with no message sent on any
// machine and a cancel line on each lane.
TEST(ManyFlash, ACancelBeforeTheRunsKeepsThemFromStarting) {
    Fleet fleet({{}, {}});
    ManyFlash many(fleet.file, {}, fleet.board);
    many.requestCancel();

    const auto runs = many.run(fleet.targets(), fleet.links());

    EXPECT_EQ(Fleet::outcomes(runs),
              (std::vector<RunOutcome>{RunOutcome::Cancelled, RunOutcome::Cancelled}));
    for (const auto& machine : fleet.machines) EXPECT_TRUE(machine->sent().empty());
    EXPECT_TRUE(contains(fleet.linesOf("dev-2"), "Upgrade cancelled."));
}

TEST(ManyFlash, ACancelReachesEveryRunWaitingForItsDevice) {
    Fleet fleet({silentAfter(2), silentAfter(5)});
    // With a 30 s stall time-out, only the cancel scheduled at 500 ms can end these runs while
    // both devices sit silent after 2 and 5 packets.
    ManyFlash many(fleet.file, {30s, timing::kDefaultMaxResends}, fleet.board);
    fleet.scheduler.schedule(500ms, [&many] { many.requestCancel(); });

    const auto started = std::chrono::steady_clock::now();
    const auto runs = many.run(fleet.targets(), fleet.links());

    EXPECT_EQ(Fleet::outcomes(runs),
              (std::vector<RunOutcome>{RunOutcome::Cancelled, RunOutcome::Cancelled}));
    // Far below the stall time-out: the cancel woke both.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    for (std::size_t k = 0; k < fleet.machines.size(); ++k)
        EXPECT_FALSE(fleet.machines[k]->outputIsOpen(k)) << "a cancelled run leaves no port open";
}

// A target found in normal mode gets a pause of at least kNormalModePause before its first
// message, measured from the clock reading taken just before run().
TEST(ManyFlash, ADeviceFoundInNormalModeIsGivenItsRebootFirst) {
    Fleet fleet(std::vector<DeviceConfig>{DeviceConfig{}});
    ManyFlash many(fleet.file, {}, fleet.board);

    const Clock::TimePoint start = fleet.clock.now();
    const auto runs = many.run(fleet.targets(DeviceMode::Normal), fleet.links());

    EXPECT_EQ(runs[0].outcome, RunOutcome::Updated);
    ASSERT_FALSE(fleet.machines[0]->sent().empty());
    EXPECT_GE(fleet.machines[0]->sent().front().at - start, timing::kNormalModePause);
    EXPECT_TRUE(
        contains(fleet.linesOf("dev-1"),
                 "Device answered in normal mode, waiting for it to restart in update mode"));
}

// Link 0 comes back with no backend and an error text. That run ends DeviceFatal, its lane line
// quotes the text, and the other device is still written in full.
TEST(ManyFlash, ADeviceWhoseLinkFailsFailsAlone) {
    Fleet fleet({{}, {}});
    ManyFlash many(fleet.file, {}, fleet.board);
    const LinkMaker working = fleet.links();

    const auto runs = many.run(fleet.targets(), [&working](std::size_t k) {
        if (k == 0) return DeviceLink{nullptr, nullptr, "no MIDI system"};
        return working(k);
    });

    EXPECT_EQ(Fleet::outcomes(runs),
              (std::vector<RunOutcome>{RunOutcome::DeviceFatal, RunOutcome::Updated}));
    EXPECT_TRUE(contains(fleet.linesOf("dev-1"),
                         "ERROR:: cannot start MIDI for this device: no MIDI system"));
    EXPECT_EQ(fleet.models[1]->image(), fleet.file.body);
}

}  // namespace
}  // namespace vantrel::cli
