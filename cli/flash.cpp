#include <exception>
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
#include "engine/system_clock.h"
#include "engine/upgrade.h"
#include "engine/upgrade_state.h"
#include "image/firmware.h"
#include "midi/output_lock.h"
#include "midi/port_set.h"

namespace vantrel::cli {

namespace {

// The device the run found, for the report: none when it found none.
std::optional<DeviceReport> foundDevice(const UpgradeState& state, const PortLayer& ports,
                                        const DeviceRun& run) {
    if (state.updateOutPort == 0 || state.updateInPort.load() == 0) return std::nullopt;
    DeviceReport device;
    device.port = ports.outputName(state.updateOutPort - 1);
    const unsigned input = state.updateInPort.load() - 1;
    device.input = ports.inputName(input);
    for (const ReplyRecord& r : state.replies.inWindow(state.updateReplyWindow.load()))
        if (r.input == input) device.version = r.version;
    device.mode = (state.discoveryFlags & kTakenNormal) ? DeviceMode::Normal : DeviceMode::Update;
    device.run = run;
    device.totalPackets = state.totalPackets;
    device.imageLength = state.imageLength;
    return device;
}

}  // namespace

int runFlash(const FlashOptions& options) {
    if (!options.ports.empty() || options.all) return runFlashDevices(options);

    // Before any thread exists, so that every thread (the MIDI system's
    // included) leaves Ctrl-C to the watcher.
    Interrupts interrupts;

    // The report and the trace first: a folder that cannot take them stops
    // the flash before the firmware is even read, let alone a port touched.
    FlashRecord record(options);
    if (!record.prepare()) return record.end(kExitBadFile, kOutcomeFileRefused);

    SystemClock clock;
    const bool terminal = isTerminal(stderr);
    TerminalStatus status(
        stderr, clock, {terminal && !options.quiet, options.quiet, terminalWidth(), terminalWidth});

    UpgradeState state;
    try {
        const LoadResult loaded = loadFirmwareFile(state, status, clock, options.file);
        if (!loaded.accepted) return record.end(kExitBadFile, kOutcomeFileRefused);
        record.fileRead(state, loaded.trailer);
    } catch (const std::exception& e) {
        printError(e.what());
        return record.end(kExitBadFile, kOutcomeFileRefused);
    }
    status.setImageLength(state.imageLength);

    int failure = kExitOk;
    auto midi = openMidiBackend(options.api, failure);
    if (!midi) return record.end(failure, kOutcomeNoMidiSystem);
    record.midiSystem(midi->name());

    RunOutcome outcome;
    DeviceRun result;
    std::optional<DeviceReport> device;
    {
        std::optional<TraceBackend> trace;
        if (record.traceFile() != nullptr)
            trace.emplace(*midi, record.traceFile()->stream(), clock);
        MidiBackend& backend = trace ? static_cast<MidiBackend&>(*trace) : *midi;
        if (!options.quiet) status.printLine("MIDI API: " + backend.name());

        // Before the ports, which let go of it when they close.
        SystemOutputLock outputLock("vantrel-cli", {{}, options.ignoreLock});
        MidiPortSet ports(backend, state, status, clock);
        ports.useOutputLock(&outputLock);
        UpgradeRun run(state, ports, status, clock, runSettingsOf(options));
        Clock::TimePoint runStart;
        Clock::TimePoint runEnd;
        {
            InterruptWatcher watcher(
                interrupts, [&run] { run.requestCancel(); },
                [&status](std::string_view line) { status.printLine(line); });
            Ticker ticker([&status] { status.tick(); });
            runStart = clock.now();
            outcome = run.onStartUpgrade();
            runEnd = clock.now();
        }
        ports.closeInputs();
        ports.closeOutput();

        result = DeviceRun{outcome, state.packetsSent, run.stats().resendsAsked, runEnd - runStart,
                           run.stats().writeStarted > runStart
                               ? std::optional<Clock::Duration>(runEnd - run.stats().writeStarted)
                               : std::nullopt};
        device = foundDevice(state, ports, result);
        status.finish();
        status.printLine(
            summaryLine({outcome, state.packetsSent, state.totalPackets, state.imageLength,
                         result.resendsAsked, result.runTime, result.writeTime}));
        if (outcome == RunOutcome::Cancelled) status.printLine(kCancelAdvice);
        if (trace) finishTraceFile(*trace, *record.traceFile());
    }
    if (device) record.report().devices.push_back(*device);
    const int code = record.end(exitCodeFor(outcome), outcomeName(outcome));
    interrupts.done();
    return code;
}

}  // namespace vantrel::cli
