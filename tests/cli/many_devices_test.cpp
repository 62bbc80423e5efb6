/*
 * Checks the multi-device CLI pieces on a virtual clock. It covers the device version line,
 * DeviceBoard output with and without a terminal, PinnedBackend narrowing a machine's ports to one
 * device's pair, planWrites choosing which found devices to write, overallExitCode, and the JSON
 * flash report. Board tests make status calls and compare the ScreenFile text, backend tests drive
 * a MemoryBackend directly, and report tests build FlashReport values by hand and search
 * reportJson's text for fields.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cli/device_board.h"
#include "cli/flash_many.h"
#include "cli/flash_report.h"
#include "midi/pinned_backend.h"
#include "cli/terminal_status.h"
#include "engine/exit_code.h"
#include "engine/loaded_image.h"
#include "engine/protocol.h"
#include "engine/recording_status.h"
#include "engine/upgrade.h"
#include "engine/virtual_clock.h"
#include "midi/port_set.h"
#include "screen_file.h"
#include "sim/device_model.h"
#include "sim/memory_backend.h"

namespace vantrel::cli {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Counts overlapping matches, because each search restarts one byte after the last hit: "aa"
// occurs twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

// The file's "V1.01" counts as the same as the device's "1.01", while "11.01" and "1.0" do not. An
// empty file version drops the parenthesis altogether.
TEST(DeviceVersionLine, ShowsTheFilesVersionBesideAndSaysWhenTheyAreTheSame) {
    struct Case {
        const char* device;
        const char* file;
        const char* line;
    };
    const std::vector<Case> cases{
        {"1.01", "", "Device firmware version: 1.01"},
        {"1.01", "V1.02", "Device firmware version: 1.01 (file: V1.02)"},
        {"1.01", "V1.01",
         "Device firmware version: 1.01 (file: V1.01); the device has this version already, and "
         "it is written again"},
        {"11.01", "V1.01", "Device firmware version: 11.01 (file: V1.01)"},
        {"1.0", "V1.01", "Device firmware version: 1.0 (file: V1.01)"},
    };
    for (const auto& c : cases) EXPECT_EQ(deviceVersionLine(c.device, c.file), c.line) << c.line;
}

// Options {false, false, ...}: lines are written whole, with each lane's lines prefixed by its
// port. A device version shown on the common status is dropped, and progress positions print
// nothing. showVersionBefore writes the lane's version line. A lane's later showDeviceVersion adds
// a line only when the version differs: 1.01 again prints nothing, while 2.00 after 1.00 does.
// printLaneLine carries the prefix and printLine does not.
TEST(DeviceBoard, WithoutATerminalEveryLaneLineCarriesItsPort) {
    ScreenFile screen;
    VirtualClock clock;
    DeviceBoard board(screen.file(), clock, {false, false, 80, {}});
    board.common().showFileVersion("V1.01");
    board.common().showDeviceVersion("9.99");  // a scan hears every device: not shown
    board.common().postLogLine("Finding MIDI devices...");
    board.setLanes({"dev-1:in", "dev-2:in"}, true, 10, 280);
    board.showVersionBefore(0, "1.01");
    board.showVersionBefore(1, "1.00");
    // The lane calls come from a thread other than the one that built the board, and their lines
    // still show in order.
    std::thread input([&board] {
        board.lane(0).showDeviceVersion("1.01");
        board.lane(1).showDeviceVersion("2.00");
    });
    input.join();
    board.lane(0).postLogLine("Flash writing");
    board.lane(1).postProgressPos(3);
    board.lane(1).postLogLine("Flash writing");
    board.printLaneLine(1, "Stalled: 84 of 280 bytes");
    board.printLine("1 of 2 devices updated");
    board.finish();

    EXPECT_EQ(screen.text(),
              "File version: V1.01\n"
              "Finding MIDI devices...\n"
              "[dev-1:in] Device firmware version: 1.01 (file: V1.01); the device has this "
              "version already, and it is written again\n"
              "[dev-2:in] Device firmware version: 1.00 (file: V1.01)\n"
              "[dev-1:in] Flash writing\n"
              "[dev-2:in] Device firmware version: 2.00 (file: V1.01)\n"
              "[dev-2:in] Flash writing\n"
              "[dev-2:in] Stalled: 84 of 280 bytes\n"
              "1 of 2 devices updated\n");
}

// Options {true, true, ...}: only log lines remain, so the file version, version lines and
// progress are all dropped.
TEST(DeviceBoard, QuietKeepsOnlyLogLines) {
    ScreenFile screen;
    VirtualClock clock;
    DeviceBoard board(screen.file(), clock, {true, true, 80, {}});
    board.common().showFileVersion("V1.01");
    board.setLanes({"a"}, false, 4, 100);
    board.showVersionBefore(0, "1.00");
    board.lane(0).showDeviceVersion("1.00");
    board.lane(0).postProgressPos(2);
    board.lane(0).postLogLine("The End!");
    board.finish();
    EXPECT_EQ(screen.text(), "The End!\n");
}

// Nothing is drawn while every position is 0. The first nonzero position draws every bar, each
// starting with "\r\x1b[K" (return, clear line), and a name too long for its column is cut from
// the front and marked '~'.
TEST(DeviceBoard, OneBarPerDeviceBelowTheLines) {
    ScreenFile screen;
    VirtualClock clock;
    constexpr unsigned kWidth = 60;
    DeviceBoard board(screen.file(), clock, {true, false, kWidth, {}});
    board.setLanes({"dev-1:in", "a-much-longer-port-name-than-fits:in"}, true, 100, 2800);

    board.lane(0).postProgressPos(0);
    EXPECT_EQ(screen.text(), "") << "no bars before a device takes its first packet";
    board.lane(0).postProgressPos(10);
    const std::string first = screen.text();
    EXPECT_EQ(count(first, "\r\x1b[K"), 2u) << "both bars drawn";
    EXPECT_NE(first.find("dev-1:in"), std::string::npos);
    EXPECT_NE(first.find("~"), std::string::npos) << "a long name is cut from the front";
    EXPECT_NE(first.find(" 10/100  10%"), std::string::npos);
    EXPECT_NE(first.find(" 0/100   0%"), std::string::npos);

    board.lane(1).postLogLine("Flash writing");
    // With two bars and the cursor on the second, one line up ("\x1b[1A") reaches the first bar,
    // and "\x1b[J" clears from there down before the log line is written and the bars are drawn
    // again.
    const std::string second = screen.text().substr(first.size());
    // The bars go (cursor to the first of them, clear below), the line is
    // written, and the bars come back under it.
    EXPECT_EQ(
        second.rfind("\r\x1b[1A\x1b[J[a-much-longer-port-name-than-fits:in] Flash writing\n", 0),
        0u)
        << second;
    EXPECT_EQ(count(second, "\r\x1b[K"), 2u);

    // Updates closer together than the redraw interval are not drawn.
    board.lane(0).postProgressPos(11);
    // The screen text has not grown, so the update to 11 drew nothing; advancing by
    // kBarRedrawInterval lets the next update draw.
    EXPECT_EQ(screen.text().size(), first.size() + second.size());
    clock.advance(kBarRedrawInterval);
    board.lane(1).postProgressPos(50);
    EXPECT_NE(screen.text().find(" 50/100  50%"), std::string::npos);

    board.finish();
    const std::string all = screen.text();
    // The last 8 bytes are \r, ESC [ 1 A and ESC [ J: finish moves back to the first bar and
    // clears the bars away.
    EXPECT_EQ(all.substr(all.size() - 8), "\r\x1b[1A\x1b[J") << "finish takes the bars away";
    // No bar line is wider than the terminal.
    std::size_t start = 0;
    for (auto p = all.find("\r\x1b[K"); p != std::string::npos; p = all.find("\r\x1b[K", start)) {
        start = p + 4;
        const auto end = all.find_first_of("\r\n", start);
        EXPECT_LT(all.substr(start, end - start).size(), kWidth);
    }
}

// Both lanes take packet 1. After kWaitingNoteAfter only the quick lane moves on, so on the next
// tick the slow lane alone gets the note "waiting for the device".
TEST(DeviceBoard, AQuietDeviceIsNotedOnItsOwnBar) {
    ScreenFile screen;
    VirtualClock clock;
    DeviceBoard board(screen.file(), clock, {true, false, 120, {}});
    board.setLanes({"quick", "slow"}, true, 100, 2800);
    board.lane(0).postProgressPos(1);
    board.lane(1).postProgressPos(1);
    clock.advance(kWaitingNoteAfter);
    board.lane(0).postProgressPos(2);
    board.tick();
    const std::string t = screen.text();
    const auto last = t.rfind("slow");
    ASSERT_NE(last, std::string::npos);
    EXPECT_NE(t.find("waiting for the device", last), std::string::npos) << t;
    // The first "waiting" after the last "quick" must be the very one after the last "slow", which
    // means the quick bar holds no note.
    EXPECT_EQ(t.find("waiting for the device", t.rfind("quick")), t.find("waiting", last))
        << "only the quiet one waits";
}

// With an empty name and a zero name width, the lane bar is exactly TerminalStatus::barText. With
// width 6, "abcdefghij" becomes "~fghij" (the tilde and the last 5 characters), a space follows,
// and the line is 39 wide, one under 40. "ab" is padded to 6. At width 5 the result is at most 4
// characters.
TEST(DeviceBoard, ALaneBarFitsItsWidth) {
    EXPECT_EQ(DeviceBoard::laneBarText("", 0, 5, 10, std::nullopt, std::nullopt, 40),
              TerminalStatus::barText(5, 10, std::nullopt, std::nullopt, 40));
    const std::string line =
        DeviceBoard::laneBarText("abcdefghij", 6, 5, 10, std::nullopt, std::nullopt, 40);
    EXPECT_EQ(line.substr(0, 7), "~fghij ");
    EXPECT_EQ(line.size(), 39u);
    EXPECT_EQ(DeviceBoard::laneBarText("ab", 6, 5, 10, std::nullopt, std::nullopt, 40).substr(0, 7),
              "ab     ");
    EXPECT_LE(DeviceBoard::laneBarText("ab", 6, 5, 10, std::nullopt, std::nullopt, 5).size(), 4u);
}

// A run through the pinned view reaches its device however many ports the
// machine has: eleven here, where a plain run stops at ten.
TEST(PinnedBackend, ARunSeesOnlyItsDevicesPorts) {
    // The clock serves the machine both as its scheduler and as its time source. Eleven port pairs
    // come before the device's own output and input, and the pinned view is given those two names.
    VirtualClock clock;
    RecordingStatus status;
    MemoryBackend machine{clock, clock};
    for (int k = 0; k < 11; ++k) machine.addPortPair({"port " + std::to_string(k)});
    const unsigned out = machine.addOutput({"device in"});
    const unsigned in = machine.addInput({"device out"});
    DeviceModel& device = machine.attachDevice({}, out, in);

    const LoadedImage image =
        makeLoadedImage(device.config().modelId, std::vector<std::uint8_t>(100, 0x5A));

    PinnedBackend pinned(machine, "device in", "device out");
    MidiPortSet ports(pinned);
    UpgradeRun run(ports, status, clock);
    EXPECT_EQ(run.onStartUpgrade(image), RunOutcome::Updated);
    EXPECT_EQ(device.image(), image.body);
    for (const auto& sent : machine.sent()) EXPECT_EQ(sent.output, out);
    const Lines lines = status.logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Device found on MIDI output 'device in', answering on input 'device out'"),
              lines.end());
}

// Pinned to an output that is there and an input that is not, the view lists only the output.
// Opening input 0 fails with lastError naming the input, and output 1 is out of range because the
// view holds only one output. Output 0 maps to the machine's output 1, since "other" holds index
// 0.
TEST(PinnedBackend, APortThatIsNotThereIsNoPort) {
    VirtualClock clock;
    MemoryBackend machine{clock, clock};
    machine.addPortPair({"other"});
    machine.addOutput({"device in"});
    PinnedBackend pinned(machine, "device in", "device out");
    pinned.refresh();
    EXPECT_EQ(pinned.outputNames(), Lines{"device in"});
    EXPECT_TRUE(pinned.inputNames().empty());
    EXPECT_FALSE(pinned.openInput(0, [](unsigned, std::span<const std::uint8_t>) {}));
    EXPECT_EQ(pinned.lastError(), "input 'device out' is not there");
    EXPECT_FALSE(pinned.openOutput(1));
    EXPECT_TRUE(pinned.openOutput(0));
    EXPECT_TRUE(machine.outputIsOpen(1));
    pinned.closeOutput();
    EXPECT_FALSE(machine.outputIsOpen(1));
}

// Pinned to "b", which is machine pair 1. A message injected on machine input 1 arrives numbered
// 0, and advancing the clock by 0 ms runs the delivery that is already due.
TEST(PinnedBackend, DeliveriesComeAsInputZero) {
    VirtualClock clock;
    MemoryBackend machine{clock, clock};
    machine.addPortPair({"a"});
    machine.addPortPair({"b"});
    PinnedBackend pinned(machine, "b", "b");
    pinned.refresh();
    std::vector<unsigned> numbers;
    ASSERT_TRUE(pinned.openInput(
        0, [&numbers](unsigned n, std::span<const std::uint8_t>) { numbers.push_back(n); }));
    EXPECT_TRUE(machine.inputIsOpen(1));
    machine.inject(1, {0x90, 0x51, 0x54});
    clock.advance(0ms);
    EXPECT_EQ(numbers, (std::vector<unsigned>{0}));
    pinned.closeInput(0);
    EXPECT_FALSE(machine.inputIsOpen(1));
}

// Port names follow the numbers ("out-1", "in-2"); the version defaults to 101 and the mode to
// update.
FoundDevice found(unsigned out, unsigned in, std::uint32_t version = 101,
                  DeviceMode mode = DeviceMode::Update) {
    return {out, in, "out-" + std::to_string(out), "in-" + std::to_string(in), version, mode};
}

// One entry per output, in output order, from five answers. out-1 keeps in-1, its first answer,
// and warns about in-2. out-2 also answered on in-1, which out-1 already has, so it becomes
// NotStarted with the reason. out-0 and out-3 are written.
TEST(PlanWrites, OneInputPerOutputAndOneOutputPerInput) {
    ScanResult scan;
    scan.devices = {found(0, 0), found(1, 1, 120, DeviceMode::Normal), found(1, 2), found(2, 1),
                    found(3, 3)};

    const WritePlan plan = planWrites(scan, {});

    ASSERT_EQ(plan.entries.size(), 4u);
    ASSERT_TRUE(plan.entries[0].target);
    EXPECT_EQ(plan.entries[0].target->input, "in-0");
    ASSERT_TRUE(plan.entries[1].target);
    EXPECT_EQ(plan.entries[1].target->input, "in-1");
    EXPECT_EQ(plan.entries[1].target->version, 120u);
    EXPECT_EQ(plan.entries[1].target->mode, DeviceMode::Normal);
    EXPECT_FALSE(plan.entries[2].target) << "its input is out-1's already";
    EXPECT_EQ(plan.entries[2].outcome, RunOutcome::NotStarted);
    EXPECT_EQ(plan.entries[2].why,
              "Not written: it answers on input 'in-1', as the device on output 'out-1' does, "
              "and their requests could not be told apart");
    ASSERT_TRUE(plan.entries[3].target);
    EXPECT_EQ(plan.warnings,
              Lines{"Warning: output 'out-1' was answered on more than one input ('in-1', "
                    "'in-2'); only input 'in-1' is listened to"});
}

// Pinned outputs keep the order they are given in. out-1 never answered, so it stays in the plan
// as NoDevice, and no warnings arise.
TEST(PlanWrites, PinnedOutputsInTheirOrderWithThoseThatDidNotAnswer) {
    ScanResult scan;
    scan.devices = {found(0, 0), found(2, 2)};

    const WritePlan plan = planWrites(scan, {"out-2", "out-1", "out-0"});

    ASSERT_EQ(plan.entries.size(), 3u);
    EXPECT_EQ(plan.entries[0].output, "out-2");
    EXPECT_TRUE(plan.entries[0].target);
    EXPECT_EQ(plan.entries[1].output, "out-1");
    EXPECT_FALSE(plan.entries[1].target);
    EXPECT_EQ(plan.entries[1].outcome, RunOutcome::NoDevice);
    EXPECT_EQ(plan.entries[2].output, "out-0");
    EXPECT_TRUE(plan.entries[2].target);
    EXPECT_TRUE(plan.warnings.empty());
}

// The first outcome other than Updated sets the code: Stalled ahead of NoDevice gives
// kExitStalled. OutputBusy maps to kExitFailed, and an empty list counts as no device.
TEST(OverallExitCode, TheFirstDeviceThatWasNotUpdatedDecides) {
    using O = RunOutcome;
    struct Case {
        std::vector<O> outcomes;
        int code;
    };
    const std::vector<Case> cases{
        {{O::Updated, O::Updated}, kExitOk},
        {{O::Updated, O::Stalled, O::NoDevice}, kExitStalled},
        {{O::NoDevice, O::Stalled}, kExitNoDevice},
        {{O::Updated, O::Cancelled}, kExitCancelled},
        {{O::OutputBusy}, kExitFailed},
        {{}, kExitNoDevice},
    };
    for (const auto& c : cases) EXPECT_EQ(overallExitCode(c.outcomes), c.code);
}

TEST(FlashReport, OneJsonObjectWithALineOfFiguresPerDevice) {
    FlashReport report;
    report.tool = "vantrel-cli 1.1";
    // Builds the start time from sys_days plus a time of day; the 789 ms is printed as the .789
    // fraction.
    report.started =
        std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 12h + 34min + 56s + 789ms;
    report.ended = report.started + 61s;
    report.file = {"fw \"1\".bin", "/data/fw \"1\".bin", 20015,
                   "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"};
    report.fileVersion = "V1.00";
    report.midiSystem = "jack";
    report.exitCode = kExitStalled;
    report.outcome = "stalled";
    DeviceReport updated;
    updated.port = "dev-1:in";
    updated.input = "dev-1:out";
    updated.version = 101;
    updated.mode = DeviceMode::Normal;
    // The fields are outcome, packets sent, resends, the run's time (printed as "seconds" with
    // three decimals, 2.345), the write time and no verify result.
    updated.run = {RunOutcome::Updated, 715, 3, 2345ms, 2000ms, std::nullopt};
    updated.totalPackets = 715;
    DeviceReport hidden = updated;
    hidden.port = "dev-2:in";
    hidden.input = "dev-2:out";
    // With kHiddenVersion, versionBefore is null while versionValue still carries the number.
    hidden.version = kHiddenVersion;
    hidden.mode = DeviceMode::Update;
    hidden.run = {RunOutcome::Stalled, 20, 0, 4500ms, std::nullopt, std::nullopt};
    // A device that never answered has a null input, version and mode in the JSON, zero packets
    // and resends, and 0.000 seconds.
    DeviceReport silent;
    silent.port = "dev-3:in";
    silent.run.outcome = RunOutcome::NoDevice;
    silent.totalPackets = 715;
    report.devices = {updated, hidden, silent};

    EXPECT_EQ(reportJson(report),
              "{\"file\":\"fw \\\"1\\\".bin\",\"fileVersion\":\"V1.00\",\"exitCode\":3,"
              "\"outcome\":\"stalled\",\"tool\":\"vantrel-cli 1.1\","
              "\"started\":\"2024-05-01T12:34:56.789Z\",\"ended\":\"2024-05-01T12:35:57.789Z\","
              "\"filePath\":\"/data/fw \\\"1\\\".bin\",\"fileSize\":20015,"
              "\"fileSha256\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\","
              "\"midiSystem\":\"jack\",\"devices\":["
              "{\"port\":\"dev-1:in\",\"input\":\"dev-1:out\",\"versionBefore\":\"1.01\","
              "\"versionValue\":101,\"modeBefore\":\"normal\",\"outcome\":\"updated\","
              "\"exitCode\":0,\"packets\":715,\"totalPackets\":715,\"resends\":3,"
              "\"seconds\":2.345},"
              "{\"port\":\"dev-2:in\",\"input\":\"dev-2:out\",\"versionBefore\":null,"
              "\"versionValue\":100,\"modeBefore\":\"update\",\"outcome\":\"stalled\","
              "\"exitCode\":3,\"packets\":20,\"totalPackets\":715,\"resends\":0,"
              "\"seconds\":4.500},"
              "{\"port\":\"dev-3:in\",\"input\":null,\"versionBefore\":null,"
              "\"versionValue\":null,\"modeBefore\":null,\"outcome\":\"no device\","
              "\"exitCode\":1,\"packets\":0,\"totalPackets\":715,\"resends\":0,"
              "\"seconds\":0.000}]}");
}

// A flash that ended before it read its file or opened a MIDI system says
// so with nulls, not with made-up figures.
TEST(FlashReport, WhatWasNeverKnownIsNull) {
    // A report that stops before the file is read gives nulls for the file version, size, hash and
    // MIDI system, and an empty device array.
    FlashReport report;
    report.tool = "vantrel-cli 1.1";
    report.file.path = "missing.bin";
    report.file.fullPath = "/data/missing.bin";
    report.exitCode = kExitBadFile;
    report.outcome = "file refused";
    const std::string json = reportJson(report);
    for (const char* field :
         {"\"fileVersion\":null", "\"fileSize\":null", "\"fileSha256\":null", "\"midiSystem\":null",
          "\"devices\":[]", "\"exitCode\":2", "\"outcome\":\"file refused\""})
        EXPECT_NE(json.find(field), std::string::npos) << field << " in " << json;
}

// After --verify each device says what it reported after its restart, and a
// mismatch is its outcome and exit code even though it was written whole.
TEST(FlashReport, VerifiedDevicesSayWhatTheyReportAfterTheRestart) {
    // Each verified device gains versionAfter, versionAfterValue and verified. A run without a
    // verify result shows all three as null.
    FlashReport report;
    report.verify = true;
    DeviceReport verified;
    verified.port = "dev-1:in";
    verified.run.outcome = RunOutcome::Updated;
    verified.run.verify = VerifyResult{VerifyEnd::Verified, 102, DeviceMode::Normal, true};
    DeviceReport mismatch = verified;
    mismatch.port = "dev-2:in";
    mismatch.run.verify = VerifyResult{VerifyEnd::Mismatch, 101, DeviceMode::Normal, true};
    DeviceReport stalled = verified;
    stalled.port = "dev-3:in";
    stalled.run.outcome = RunOutcome::Stalled;
    stalled.run.verify.reset();
    report.devices = {verified, mismatch, stalled};

    const std::string json = reportJson(report);
    for (const char* part :
         {"\"outcome\":\"updated\",\"exitCode\":0,",
          "\"versionAfter\":\"1.02\",\"versionAfterValue\":102,\"verified\":true}",
          "\"outcome\":\"version mismatch\",\"exitCode\":8,",
          "\"versionAfter\":\"1.01\",\"versionAfterValue\":101,\"verified\":false}",
          "\"outcome\":\"stalled\",\"exitCode\":3,",
          "\"versionAfter\":null,\"versionAfterValue\":null,\"verified\":null}"})
        EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
    // A version mismatch gives kExitNotVerified even though the run's outcome is Updated.
    EXPECT_EQ(deviceExitCode(mismatch.run), kExitNotVerified);
}

TEST(FlashReport, TimesAreIso8601InUtc) {
    using namespace std::chrono;
    const sys_days day = year{1999} / 12 / 31;
    // Prints UTC with three fractional digits and a Z, and accepts a leap day.
    EXPECT_EQ(isoTime(day + 23h + 59min + 59s + 999ms), "1999-12-31T23:59:59.999Z");
    EXPECT_EQ(isoTime(sys_days{year{2024} / 2 / 29}), "2024-02-29T00:00:00.000Z");
    // 1500 us is cut to .001, not rounded to .002.
    EXPECT_EQ(isoTime(day + 1500us), "1999-12-31T00:00:00.001Z") << "milliseconds, cut";
}

}  // namespace
}  // namespace vantrel::cli
