/*
 * Flashes one device that the upgrade run finds by itself, and hands off to the many-device flash
 * when --port or --all is given. The steps keep a fixed order: interrupts are taken over first,
 * then the report and trace files are made, the firmware is loaded, and a MIDI backend is opened.
 * Only after that are ports opened and the run started. Every exit, early or not, goes through
 * FlashRecord::end, so a report that was asked for still says how the flash ended. While the run
 * and the verify go on, an interrupt watcher cancels the run, the verifier and the wait together,
 * and a ticker keeps the status line moving.
 */
#include <atomic>
#include <exception>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/flash_common.h"
#include "cli/flash_report.h"
#include "cli/midi_api.h"
#include "cli/run_watch.h"
#include "engine/run_summary.h"
#include "cli/terminal_status.h"
#include "cli/trace_backend.h"
#include "engine/device_wait.h"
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
    // When the run found no device, no entry is made, and the caller then adds nothing to
    // report().devices.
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
    // Nothing has been made yet at this point; the many-device path sets up its own interrupts and
    // record.
    if (!options.ports.empty() || options.all) return runFlashDevices(options);

    // Before any thread exists, so that every thread (the MIDI system's
    // included) leaves Ctrl-C to the watcher.
    Interrupts interrupts;

    // The report and the trace first: a folder that cannot take them stops
    // the flash before the firmware is even read, let alone a port touched.
    FlashRecord record(options);
    // end() writes a report even here, but only when the report file itself could be made.
    if (!record.prepare()) return record.end(kExitBadFile, kOutcomeFileRefused);

    SystemClock clock;
    const bool terminal = isTerminal(stderr);
    TerminalStatus status(
        stderr, clock, {terminal && !options.quiet, options.quiet, terminalWidth(), terminalWidth});

    LoadedImage image;
    // A load can fail in two ways, by refusing the file or by throwing; both end as a refused file
    // with kExitBadFile.
    try {
        LoadResult loaded = loadFirmwareFile(options.file);
        showLoadResult(status, clock, loaded);
        if (!loaded.accepted) return record.end(kExitBadFile, kOutcomeFileRefused);
        // Only an accepted load is dereferenced; the trailer stays in `loaded` for fileRead to
        // hash.
        image = std::move(*loaded.image);
        record.fileRead(image, loaded.trailer);
    } catch (const std::exception& e) {
        printError(e.what());
        return record.end(kExitBadFile, kOutcomeFileRefused);
    }
    status.setImageLength(image.length());

    int failure = kExitOk;
    // openMidiBackend puts its own failure code in `failure`, and end() exits with that code.
    auto midi = openMidiBackend(options.api, failure);
    if (!midi) return record.end(failure, kOutcomeNoMidiSystem);
    record.midiSystem(midi->name());

    RunOutcome outcome;
    DeviceRun result;
    std::optional<DeviceReport> device;
    {
        // With --trace, every message through the ports passes the trace wrapper into the trace
        // file; without it, the ports use the backend directly.
        std::optional<TraceBackend> trace;
        if (record.traceFile() != nullptr)
            trace.emplace(*midi, record.traceFile()->stream(), clock);
        MidiBackend& backend = trace ? static_cast<MidiBackend&>(*trace) : *midi;
        if (!options.quiet) status.printLine("MIDI API: " + backend.name());

        // Before the ports, which let go of it when they close.
        SystemOutputLock outputLock("vantrel-cli", {{}, options.ignoreLock});
        MidiPortSet ports(backend);
        ports.useOutputLock(&outputLock);
        UpgradeRun run(ports, status, clock, runSettingsOf(options));
        UpdateVerifier verifier(ports, status, clock);
        std::optional<DeviceWait> wait;
        if (options.waitSeconds)
            wait.emplace(ports, status, clock, waitDuration(*options.waitSeconds));
        std::optional<VerifyResult> verified;
        Clock::TimePoint runStart;
        Clock::TimePoint runEnd;
        {
            // A Ctrl-C sets this flag, which keeps the verify from starting even when the run
            // still reported Updated.
            std::atomic<bool> interrupted{false};
            InterruptWatcher watcher(
                interrupts,
                [&] {
                    interrupted.store(true);
                    run.requestCancel();
                    verifier.requestCancel();
                    if (wait) wait->requestCancel();
                },
                [&status](std::string_view line) { status.printLine(line); });
            Ticker ticker([&status] { status.tick(); });
            runStart = clock.now();
            // Whatever the wait found, the run looks for itself; one that
            // ended in a cancel reaches the run as its cancel.
            if (wait) wait->forDevice(image.modelId);
            outcome = run.onStartUpgrade(image);
            runEnd = clock.now();
            // The verify runs only when it was asked for, the run ended Updated, no interrupt
            // came, and the run found a device to check.
            if (options.verify && outcome == RunOutcome::Updated && !interrupted.load())
                if (const auto found = run.found())
                    verified = verifier.verify(*found, image, verifyTimeoutOf(options));
        }
        ports.closeInputs();
        ports.closeOutput();

        const std::uint32_t packetsSent = run.state().packetsSent;
        result = DeviceRun{outcome,
                           packetsSent,
                           run.stats().resendsAsked,
                           runEnd - runStart,
                           writeTimeOf(run.stats(), runStart, runEnd),
                           verified};
        // Built inside the scope, because `run` is destroyed when the scope ends; it goes into the
        // report after.
        device = foundDevice(run, image, result);
        status.finish();
        status.printLine(summaryLine({outcome, packetsSent, image.totalPackets, image.length(),
                                      result.resendsAsked, result.runTime, result.writeTime}));
        // The trace is finished before end() writes the report; a trace that saw no message is
        // discarded.
        if (trace) finishTraceFile(*trace, *record.traceFile());
    }
    if (device) record.report().devices.push_back(*device);
    // deviceExitCode lets a failed verify turn an Updated run into a failing exit code.
    const int code = record.end(deviceExitCode(result), deviceOutcomeName(result));
    interrupts.done();
    return code;
}

}  // namespace vantrel::cli
