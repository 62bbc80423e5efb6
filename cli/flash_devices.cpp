/*
 * Flashes the devices named by --port, or every device a scan finds with --all, each on its own
 * thread through ManyFlash. The setup order matches the single flash: interrupts, then the report
 * and trace files, then the firmware, then the MIDI backend. Pinned --port values are then
 * optionally waited for and resolved to full output names. A scan looks for devices answering the
 * image's model ID, and planWrites decides which of them to write. A LinkMaker gives each device
 * its own lock and connection, and every device after the first also gets a numbered trace. All
 * traces are finished, each device is summarized, and the report is written; the exit code comes
 * from the first device that did not succeed.
 */
#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/device_board.h"
#include "cli/flash_common.h"
#include "cli/flash_many.h"
#include "cli/flash_report.h"
#include "cli/format.h"
#include "cli/midi_api.h"
#include "cli/run_watch.h"
#include "engine/run_summary.h"
#include "cli/trace_backend.h"
#include "engine/device_scan.h"
#include "engine/device_wait.h"
#include "engine/exit_code.h"
#include "engine/pinned_ports.h"
#include "engine/protocol.h"
#include "engine/system_clock.h"
#include "image/file_error.h"
#include "image/firmware.h"
#include "midi/output_lock.h"
#include "midi/port_set.h"
#include "midi/system/midi_system.h"

namespace vantrel::cli {

namespace {

static_assert(timing::kMaxScanInputs <= MidiPortSet::kMaxInputSlots,
              "a scan's port set must hold every input the scan listens to");

void printOutputs(const std::vector<std::string>& outputs) {
    std::fprintf(stderr, "MIDI outputs:\n");
    if (outputs.empty()) std::fprintf(stderr, "  (none)\n");
    for (const auto& name : outputs) std::fprintf(stderr, "  %s\n", terminalText(name).c_str());
}

// The full output names that the --port values stand for, in the order
// given; none after a message that lists the outputs.
std::optional<std::vector<std::string>> pinnedOutputs(const std::vector<std::string>& wanted,
                                                      const std::vector<std::string>& outputs) {
    std::vector<std::string> names;
    for (std::size_t k = 0; k < wanted.size(); ++k) {
        // chooseOutput matches a full name or a part of one. An unknown name or an ambiguous one
        // stops the flash and lists the outputs.
        const OutputChoice choice = chooseOutput(wanted[k], outputs);
        const std::string option = "--port '" + terminalText(wanted[k]) + "'";
        if (choice.kind == OutputChoice::Kind::Unknown) {
            printError(option + ": no MIDI output has this name or a part of it");
            printOutputs(outputs);
            return std::nullopt;
        }
        if (choice.kind == OutputChoice::Kind::Ambiguous) {
            printError(option + ": " + std::to_string(choice.matches.size()) +
                       " MIDI outputs have this in their names; give more of the name");
            printOutputs(outputs);
            return std::nullopt;
        }
        // Two --port values that resolve to the same output are refused, and the message names
        // both values.
        for (std::size_t before = 0; before < names.size(); ++before) {
            if (names[before] != choice.name) continue;
            printError("--port '" + terminalText(wanted[before]) + "' and " + option +
                       " both name output '" + terminalText(choice.name) + "'");
            return std::nullopt;
        }
        names.push_back(choice.name);
    }
    return names;
}

// "run.jsonl" as "run-2.jsonl": the trace of the second device written.
std::filesystem::path numberedPath(const std::filesystem::path& path, std::size_t number) {
    // When the path has no extension, "trace" becomes "trace-2". A bare file name has an empty
    // parent, so the result stays relative.
    std::filesystem::path numbered = path.parent_path();
    numbered /= path.stem().string() + "-" + std::to_string(number) + path.extension().string();
    return numbered;
}

// A MIDI system connection of a device's own, and its trace when asked for.
struct OwnedLink {
    std::unique_ptr<MidiBackend> system;
    std::unique_ptr<AtomicFile> traceFile;
    // Members are destroyed in reverse order, so the trace goes before the file it writes and
    // before the system it wraps.
    std::unique_ptr<TraceBackend> trace;  // goes before the file it writes to
};

std::string labelled(const std::string& port, bool prefix, const std::string& line) {
    // The port prefix is used only when the plan has more than one entry, so that lanes can be
    // told apart.
    return prefix ? "[" + terminalText(port) + "] " + line : line;
}

// How many devices will be written, and why each of the others will not.
void announcePlan(DeviceBoard& board, const WritePlan& plan, std::size_t written, bool prefix) {
    // Warnings come first, then a count such as "2 of 3 devices answered and will be written".
    // Each entry without a target then gets two lines: a heading and its reason.
    for (const auto& warning : plan.warnings) board.printLine(warning);
    if (!plan.entries.empty())
        board.printLine(std::to_string(written) + " of " + std::to_string(plan.entries.size()) +
                        (plan.entries.size() == 1 ? " device" : " devices") +
                        " answered and will be written");
    for (const auto& entry : plan.entries) {
        if (entry.target) continue;
        const std::string head = entry.outcome == RunOutcome::NoDevice
                                     ? "ERROR:: NO found MIDI Device!!!"
                                     : "ERROR:: Not written";
        board.printLine(labelled(entry.output, prefix, head));
        board.printLine(labelled(entry.output, prefix, entry.why));
    }
}

// A summary line per device, one overall line, and the report's line of
// each into `report`; returns the code to exit with. `runs` holds one result
// per device of the plan that was written.
int summarize(DeviceBoard& board, const WritePlan& plan, const std::vector<DeviceRun>& runs,
              const LoadedImage& state, bool prefix, FlashReport& report) {
    // `code` keeps the first non-OK device exit code. `updated` counts devices that ended Updated
    // with an OK exit, so a failed verify does not count. Example: three entries, the second
    // failing its verify: the code comes from the second device, and the line reads "2 of 3
    // devices updated; the first that was not: ...".
    int code = kExitOk;
    std::size_t written = 0;
    std::size_t updated = 0;
    for (const auto& entry : plan.entries) {
        DeviceReport device;
        device.port = entry.output;
        device.totalPackets = state.totalPackets;
        device.imageLength = state.length();
        if (entry.target) {
            device.input = entry.target->input;
            device.version = entry.target->version;
            device.mode = entry.target->mode;
            // `runs` follows the targets in plan order, so `written` counts through it. at()
            // throws when there are fewer runs than targets.
            device.run = runs.at(written++);
        } else {
            device.run.outcome = entry.outcome;
        }
        if (deviceExitCode(device.run) == kExitOk && device.run.outcome == RunOutcome::Updated)
            ++updated;
        if (code == kExitOk) code = deviceExitCode(device.run);
        board.printLine(
            labelled(entry.output, prefix,
                     summaryLine({device.run.outcome, device.run.packetsSent, state.totalPackets,
                                  state.length(), device.run.resendsAsked, device.run.runTime,
                                  device.run.writeTime})));
        report.devices.push_back(std::move(device));
    }
    if (plan.entries.size() > 1) {
        std::string line = std::to_string(updated) + " of " + std::to_string(plan.entries.size()) +
                           " devices updated";
        for (const auto& device : report.devices) {
            if (device.run.outcome == RunOutcome::Updated && deviceExitCode(device.run) == kExitOk)
                continue;
            line += "; the first that was not: '" + terminalText(device.port) + "' (" +
                    deviceOutcomeName(device.run) + ")";
            break;
        }
        board.printLine(line);
    }
    // An empty plan gives kExitNoDevice, whatever the loop found.
    return plan.entries.empty() ? kExitNoDevice : code;
}

// The first device that was not updated decides, as for the exit code.
std::string overallOutcome(const FlashReport& report) {
    // With no devices the outcome is NoDevice. Otherwise it takes the name of the first device
    // whose exit code is not OK, or Updated when every exit code is OK.
    if (report.devices.empty()) return outcomeName(RunOutcome::NoDevice);
    for (const auto& device : report.devices)
        if (deviceExitCode(device.run) != kExitOk) return deviceOutcomeName(device.run);
    return outcomeName(RunOutcome::Updated);
}

}  // namespace

int runFlashDevices(const FlashOptions& options) {
    // Before any thread exists, so that every thread (the MIDI system's
    // included) leaves Ctrl-C to the watcher.
    Interrupts interrupts;

    // The report and the trace first: a folder that cannot take them stops
    // the flash before the firmware is even read, let alone a port touched.
    FlashRecord record(options);
    if (!record.prepare()) return record.end(kExitBadFile, kOutcomeFileRefused);

    SystemClock clock;
    const bool terminal = isTerminal(stderr);
    DeviceBoard board(stderr, clock,
                      {terminal && !options.quiet, options.quiet, terminalWidth(), terminalWidth});
    StatusSink& common = board.common();

    LoadedImage state;
    try {
        LoadResult loaded = loadFirmwareFile(options.file);
        showLoadResult(common, clock, loaded);
        if (!loaded.accepted) return record.end(kExitBadFile, kOutcomeFileRefused);
        state = std::move(*loaded.image);
        record.fileRead(state, loaded.trailer);
    } catch (const std::exception& e) {
        printError(e.what());
        return record.end(kExitBadFile, kOutcomeFileRefused);
    }

    int failure = kExitOk;
    auto midi = openMidiBackend(options.api, failure);
    if (!midi) return record.end(failure, kOutcomeNoMidiSystem);
    record.midiSystem(midi->name());
    // The trace wraps the scan backend, which the first device also uses, so the first device's
    // messages go to the --trace file itself. Other devices write numbered traces starting at
    // "-2".
    std::unique_ptr<TraceBackend> trace;
    if (record.traceFile() != nullptr)
        trace = std::make_unique<TraceBackend>(*midi, record.traceFile()->stream(), clock);
    MidiBackend& backend = trace ? static_cast<MidiBackend&>(*trace) : *midi;
    if (!options.quiet) board.printLine("MIDI API: " + backend.name());

    MidiPortSet scanPorts(backend, timing::kMaxScanInputs);
    std::optional<DeviceWait> wait;
    if (options.waitSeconds)
        wait.emplace(scanPorts, common, clock, waitDuration(*options.waitSeconds));

    // Pinned by name, so that no other output is ever probed; as many ports
    // as the machine has may be around.
    std::vector<std::string> pinned;
    if (!options.ports.empty()) {
        // Without --wait, `waited` stays Found, so an unknown name counts as a bad option. A wait
        // that timed out turns an unknown name into a missing device instead.
        WaitEnd waited = WaitEnd::Found;
        if (wait) {
            InterruptWatcher watcher(
                interrupts, [&wait] { wait->requestCancel(); },
                [&board](std::string_view line) { board.printLine(line); });
            waited = wait->forOutputs(options.ports);
        }
        if (waited == WaitEnd::Cancelled) {
            board.printLine("Upgrade cancelled.");
            return record.end(kExitCancelled, outcomeName(RunOutcome::Cancelled));
        }
        // The backend is refreshed so that outputs which appeared during the wait are listed.
        backend.refresh();
        auto names = pinnedOutputs(options.ports, backend.outputNames());
        // A port waited for that never came is a device that never came.
        if (!names && waited == WaitEnd::TimedOut) {
            board.printLine("ERROR:: NO found MIDI Device!!!");
            return record.end(kExitNoDevice, outcomeName(RunOutcome::NoDevice));
        }
        if (!names) return record.end(kExitBadFile, kOutcomeUnknownPort);
        pinned = std::move(*names);
    }

    DeviceScan scan(scanPorts, common, clock);
    ManyFlash many(state, runSettingsOf(options), board);
    if (options.verify) many.verifyAfter(verifyTimeoutOf(options));
    std::atomic<bool> cancelled{false};

    // Each device's own connection; the first device keeps the scan's, so
    // that one device pinned by --port runs as a plain flash does. The
    // others share the first's where the MIDI system allows (one JACK client
    // for them all), else each opens its own.
    std::vector<std::shared_ptr<OwnedLink>> owned;
    // Each link gets its own output lock, the first device included. The first device shares
    // `backend` through a shared_ptr whose deleter does nothing. Any other device first tries
    // openSibling, then opens a new system by the backend's name. A failure sets `why` and returns
    // a link without a backend, which ManyFlash reports as DeviceFatal for that lane.
    const LinkMaker links = [&](std::size_t k) {
        DeviceLink link;
        link.lock = std::make_unique<SystemOutputLock>(
            "vantrel-cli", SystemOutputLock::Settings{{}, options.ignoreLock});
        if (k == 0) {
            link.backend = std::shared_ptr<MidiBackend>(&backend, [](MidiBackend*) {});
            return link;
        }
        auto own = std::make_shared<OwnedLink>();
        try {
            own->system = midi->openSibling();
            if (!own->system) own->system = std::move(openMidiSystem(backend.name()).backend);
        } catch (const std::exception& e) {
            link.why = e.what();
            return link;
        }
        if (options.trace) {
            // The number is k + 1, so the second device (k = 1) writes "name-2".
            const std::filesystem::path path = numberedPath(*options.trace, k + 1);
            if (options.report && sameFile(path, *options.report)) {
                link.why = "its trace would be the report '" + displayPath(path) + "'";
                return link;
            }
            own->traceFile = makeOutputFile(path, "--trace", options.file);
            if (!own->traceFile) {
                link.why = "its trace '" + displayPath(path) + "' cannot be written";
                return link;
            }
            own->trace =
                std::make_unique<TraceBackend>(*own->system, own->traceFile->stream(), clock);
        }
        MidiBackend* top = own->trace ? own->trace.get() : own->system.get();
        // The aliasing constructor shares ownership of the whole OwnedLink while pointing at the
        // trace, or at the system when there is no trace. This keeps the file and the system alive
        // for as long as the link is used.
        link.backend = std::shared_ptr<MidiBackend>(own, top);
        // These are kept here so that their traces can be finished after the runs end.
        owned.push_back(own);
        return link;
    };

    ScanResult found;
    WritePlan plan;
    std::vector<DeviceTarget> targets;
    std::vector<DeviceRun> runs;
    bool prefix = false;
    {
        InterruptWatcher watcher(
            interrupts,
            [&] {
                cancelled.store(true);
                scan.requestCancel();
                many.requestCancel();
                if (wait) wait->requestCancel();
            },
            [&board](std::string_view line) { board.printLine(line); });
        Ticker ticker([&board] { board.tick(); });

        // The result of the wait is not checked; the scan runs either way and reaches a cancel on
        // its own.
        if (wait && !cancelled.load()) wait->forDevice(state.modelId, pinned);
        logLine(common, clock, "Finding MIDI devices...");
        // The scan is given the pinned outputs and whether any were pinned.
        found = scan.scan(state.modelId, {pinned, !pinned.empty()});
        // A plan is made only when the scan completed and no cancel came; otherwise `plan` and
        // `runs` stay empty.
        if (found.end == ScanEnd::Done && !cancelled.load()) {
            plan = planWrites(found, pinned);
            prefix = plan.entries.size() > 1;
            std::vector<std::string> labels;
            for (const auto& entry : plan.entries) {
                if (!entry.target) continue;
                targets.push_back(*entry.target);
                labels.push_back(entry.output);
            }
            announcePlan(board, plan, targets.size(), prefix);
            board.setLanes(labels, prefix, state.totalPackets, state.length());
            for (std::size_t k = 0; k < targets.size(); ++k)
                board.showVersionBefore(k, deviceVersionText(targets[k].version).value_or(""));
            if (!targets.empty()) runs = many.run(targets, links);
        }
    }
    scanPorts.closeInputs();
    scanPorts.closeOutput();
    board.finish();

    // Every trace in place, or left as it was, before the report says how
    // the flash ended.
    if (trace) finishTraceFile(*trace, *record.traceFile());
    for (const auto& own : owned)
        if (own->trace) finishTraceFile(*own->trace, *own->traceFile);

    int code = kExitOk;
    std::string outcome;
    // NoInputs exits with kExitFailed under the DeviceFatal name.
    if (found.end == ScanEnd::NoInputs) {
        board.printLine("no found!");
        code = kExitFailed;
        outcome = outcomeName(RunOutcome::DeviceFatal);
    } else if (found.end == ScanEnd::Cancelled || (cancelled.load() && targets.empty())) {
        board.printLine("Upgrade cancelled.");
        code = kExitCancelled;
        outcome = outcomeName(RunOutcome::Cancelled);
    } else {
        if (plan.entries.empty()) {
            board.printLine("ERROR:: NO found MIDI Device!!!");
            // A scan's tooLate message, when it has one, replaces the generic hint about the model
            // ID.
            if (!found.tooLate.empty())
                board.printLine(found.tooLate);
            else
                board.printLine("No device answered the probe for model ID " +
                                hexBytes(state.modelId) + " (" + printableAscii(state.modelId) +
                                "): is this firmware file meant for the connected devices, and "
                                "are they plugged in?");
        }
        code = summarize(board, plan, runs, state, prefix, record.report());
        outcome = overallOutcome(record.report());
    }
    code = record.end(code, outcome);
    interrupts.done();
    return code;
}

}  // namespace vantrel::cli
