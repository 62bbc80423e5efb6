#include <exception>
#include <fstream>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/flash_common.h"
#include "cli/flash_report.h"
#include "cli/midi_api.h"
#include "cli/run_watch.h"
#include "cli/summary.h"
#include "cli/terminal_status.h"
#include "cli/trace_backend.h"
#include "engine/exit_code.h"
#include "engine/run_state.h"
#include "engine/system_clock.h"
#include "engine/upgrade.h"
#include "image/firmware.h"
#include "midi/output_lock.h"
#include "midi/port_set.h"

namespace vantrel::cli {

namespace {

// The device the run found, for the report: none when it found none.
std::optional<DeviceReport> foundDevice(const UpgradeRun& run, const LoadedImage& image,
                                        const DeviceRun& result) {
    const auto found = run.found();
    if (!found) return std::nullopt;
    DeviceReport device;
    device.port = found->outputName;
    device.input = found->inputName;
    device.version = found->version;
    device.mode = found->mode;
    device.run = result;
    device.totalPackets = image.totalPackets;
    device.imageLength = image.length();
    return device;
}

}  // namespace

int runFlash(const FlashOptions& options) {
    if (!options.ports.empty() || options.all) return runFlashDevices(options);

    // Before any thread exists, so that every thread (the MIDI system's
    // included) leaves Ctrl-C to the watcher.
    Interrupts interrupts;

    SystemClock clock;
    const bool terminal = isTerminal(stderr);
    TerminalStatus status(
        stderr, clock, {terminal && !options.quiet, options.quiet, terminalWidth(), terminalWidth});

    LoadedImage image;
    try {
        LoadResult loaded = loadFirmwareFile(options.file);
        showLoadResult(status, clock, loaded);
        if (!loaded.accepted) return kExitBadFile;
        image = std::move(*loaded.image);
    } catch (const std::exception& e) {
        printError(e.what());
        return kExitBadFile;
    }
    status.setImageLength(image.length());

    // Checked and opened before any port, so that a file that cannot be
    // written stops the run before the device has been touched.
    if (options.report && !outputFileUsable(*options.report, "--report", options.file))
        return kExitBadFile;
    std::ofstream traceFile;
    if (options.trace && (!outputFileUsable(*options.trace, "--trace", options.file) ||
                          !openTraceFile(*options.trace, traceFile)))
        return kExitBadFile;

    int failure = kExitOk;
    auto midi = openMidiBackend(options.api, failure);
    if (!midi) return failure;
    std::optional<TraceBackend> trace;
    if (options.trace) trace.emplace(*midi, traceFile, clock);
    MidiBackend& backend = trace ? static_cast<MidiBackend&>(*trace) : *midi;
    if (!options.quiet) status.printLine("MIDI API: " + backend.name());

    // Before the ports, which let go of it when they close.
    SystemOutputLock outputLock("vantrel-cli");
    MidiPortSet ports(backend);
    ports.useOutputLock(&outputLock);
    UpgradeRun run(ports, status, clock, runSettingsOf(options));
    RunOutcome outcome;
    Clock::TimePoint runStart;
    Clock::TimePoint runEnd;
    {
        InterruptWatcher watcher(
            interrupts, [&run] { run.requestCancel(); },
            [&status](std::string_view line) { status.printLine(line); });
        Ticker ticker([&status] { status.tick(); });
        runStart = clock.now();
        outcome = run.onStartUpgrade(image);
        runEnd = clock.now();
    }
    ports.closeInputs();
    ports.closeOutput();

    const std::uint32_t packetsSent = run.state().packetsSent;
    DeviceRun result{outcome, packetsSent, run.stats().resendsAsked, runEnd - runStart,
                     run.stats().writeStarted > runStart
                         ? std::optional<Clock::Duration>(runEnd - run.stats().writeStarted)
                         : std::nullopt};
    status.finish();
    status.printLine(summaryLine({outcome, packetsSent, image.totalPackets, image.length(),
                                  result.resendsAsked, result.runTime, result.writeTime}));
    if (trace) {
        trace->flush();
        if (!trace->ok())
            printError("the trace '" + displayPath(*options.trace) +
                       "' is incomplete: some lines were lost");
    }
    int code = exitCodeFor(outcome);
    if (options.report) {
        FlashReport report{displayPath(options.file), versionText(image.fileVersion), code, {}};
        if (auto device = foundDevice(run, image, result)) report.devices.push_back(*device);
        if (!saveReport(*options.report, report) && code == kExitOk) code = kExitBadFile;
    }
    interrupts.done();
    return code;
}

}  // namespace vantrel::cli
