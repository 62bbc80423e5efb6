// A station on a factory line: runs until it is stopped, and writes every
// device of the file's model that appears, each in a lane of its own, while
// others are being written.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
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
#include "cli/station_units.h"
#include "engine/run_summary.h"
#include "engine/device_scan.h"
#include "engine/exit_code.h"
#include "engine/pinned_ports.h"
#include "engine/protocol.h"
#include "engine/system_clock.h"
#include "image/firmware.h"
#include "image/output_file.h"
#include "midi/output_lock.h"
#include "midi/port_set.h"
#include "midi/system/midi_system.h"

namespace vantrel::cli {

namespace {

// Between two scans for devices that have appeared. A scan itself listens a
// second after its Probes, so a device is seen within about two seconds.
constexpr std::chrono::milliseconds kStationRescanPause{1000};

// A scan's own lines ("Can not found any MIDI devices...") would repeat at
// every rescan: the station says what it sees itself.
class QuietStatus final : public StatusSink {
public:
    void postLogLine(std::string_view) override {}
    void postProgressRange(std::uint32_t) override {}
    void postProgressPos(std::uint32_t) override {}
    void showFileVersion(std::string_view) override {}
    void showDescription(std::string_view) override {}
    void showDeviceVersion(std::string_view) override {}
    void enableStart(bool) override {}
};

// One device being written: its lane, its run, the thread it runs on.
struct Unit {
    unsigned number = 0;
    DeviceTarget target;
    std::unique_ptr<DeviceBoard> board;
    std::unique_ptr<ManyFlash> many;
    std::thread thread;
    std::atomic<bool> finished{false};
};

// The unit's line of the report: "unit" and "ended" ahead of a flash
// report's device fields.
std::string unitJson(const Unit& unit, const DeviceReport& device, const std::string& file,
                     bool verify) {
    const std::string fields = deviceReportJson(device, verify);
    return "{\"unit\":" + std::to_string(unit.number) +
           ",\"ended\":" + jsonString(isoTime(std::chrono::system_clock::now())) +
           ",\"file\":" + jsonString(file) + "," + fields.substr(1);
}

}  // namespace

int runStation(const FlashOptions& options) {
    // Before any thread exists, so that every thread leaves Ctrl-C to the
    // watcher.
    Interrupts interrupts;

    // The report is appended to, a line per unit: made (or checked) before
    // anything else, so that a station that cannot keep it never starts.
    std::FILE* report = nullptr;
    if (options.report) {
        if (!outputFileUsable(*options.report, "--report", options.file)) return kExitBadFile;
        report = std::fopen(options.report->string().c_str(), "a");
        if (report == nullptr) {
            printError("--report: cannot open '" + displayPath(*options.report) + "' to append");
            return kExitBadFile;
        }
    }
    struct Closer {
        std::FILE* file;
        ~Closer() {
            if (file != nullptr) std::fclose(file);
        }
    } closer{report};

    SystemClock clock;
    const DeviceBoard::Options boardOptions{false, options.quiet, terminalWidth(), terminalWidth};
    DeviceBoard board(stderr, clock, boardOptions);

    LoadedImage image;
    try {
        LoadResult loaded = loadFirmwareFile(options.file);
        showLoadResult(board.common(), clock, loaded);
        if (!loaded.accepted) return kExitBadFile;
        image = std::move(*loaded.image);
    } catch (const std::exception& e) {
        printError(e.what());
        return kExitBadFile;
    }

    int failure = kExitOk;
    auto midi = openMidiBackend(options.api, failure);
    if (!midi) return failure;
    const std::string systemName = midi->name();
    if (!options.quiet) board.printLine("MIDI API: " + systemName);

    QuietStatus quiet;
    MidiPortSet scanPorts(*midi, timing::kMaxScanInputs);
    DeviceScan scan(scanPorts, quiet, clock);

    std::mutex mutex;  // guards units, stopping and the counts' output
    std::condition_variable changed;
    bool stopping = false;
    std::list<std::unique_ptr<Unit>> units;
    std::mutex linkMutex;  // one MIDI connection is made at a time
    unsigned unitsStarted = 0;
    unsigned passed = 0;
    unsigned failed = 0;
    int firstFailure = kExitOk;

    const RunSettings settings = runSettingsOf(options);
    const std::string model = printableAscii(image.modelId);
    board.printLine("Station: writing every device of model " + model +
                    (options.ports.empty() ? "" : " on the pinned outputs") +
                    " as it appears; Ctrl-C ends");

    // Writes one unit on its own thread; says how it went when it ends.
    const auto startUnit = [&](DeviceTarget target) {
        auto unit = std::make_unique<Unit>();
        unit->number = ++unitsStarted;
        unit->target = target;
        unit->board = std::make_unique<DeviceBoard>(stderr, clock, boardOptions);
        unit->board->setLanes({target.output}, true, image.totalPackets, image.length());
        unit->board->showVersionBefore(0, deviceVersionText(target.version).value_or(""));
        unit->many = std::make_unique<ManyFlash>(image, settings, *unit->board);
        if (options.verify) unit->many->verifyAfter(verifyTimeoutOf(options));
        Unit* const unitOwned = unit.get();
        units.push_back(std::move(unit));
        unitOwned->thread = std::thread([&, unitOwned] {
            Unit& u = *unitOwned;
            const LinkMaker link = [&](std::size_t) {
                DeviceLink made;
                made.lock = std::make_unique<SystemOutputLock>(
                    "vantrel-cli", SystemOutputLock::Settings{{}, options.ignoreLock});
                std::lock_guard lock(linkMutex);
                try {
                    made.backend =
                        std::shared_ptr<MidiBackend>(std::move(openMidiSystem(systemName).backend));
                } catch (const std::exception& e) {
                    made.why = e.what();
                }
                return made;
            };
            const DeviceRun run = u.many->run({u.target}, link).at(0);
            u.board->printLaneLine(
                0, summaryLine({run.outcome, run.packetsSent, image.totalPackets, image.length(),
                                run.resendsAsked, run.runTime, run.writeTime}));
            DeviceReport device;
            device.port = u.target.output;
            device.input = u.target.input;
            device.version = u.target.version;
            device.mode = u.target.mode;
            device.run = run;
            device.totalPackets = image.totalPackets;
            device.imageLength = image.length();
            const std::string line = unitJson(u, device, displayPath(options.file), options.verify);
            std::lock_guard lock(mutex);
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
            if (report != nullptr) {
                std::fprintf(report, "%s\n", line.c_str());
                std::fflush(report);
            }
            const int code = deviceExitCode(run);
            if (code == kExitOk) {
                ++passed;
            } else {
                ++failed;
                if (firstFailure == kExitOk) firstFailure = code;
            }
            board.printLine("Station: " + std::to_string(passed) + " updated, " +
                            std::to_string(failed) + " failed");
            u.finished.store(true);
            changed.notify_all();
        });
    };

    StationUnits written;
    {
        InterruptWatcher watcher(
            interrupts,
            [&] {
                std::lock_guard lock(mutex);
                stopping = true;
                scan.requestCancel();
                for (auto& unit : units) unit->many->requestCancel();
                changed.notify_all();
            },
            [&board](std::string_view line) { board.printLine(line); });

        for (;;) {
            // Units that have ended leave their lane; their outputs are
            // remembered as written.
            std::set<std::string> busy;
            std::set<std::string> busyInputs;
            {
                std::lock_guard lock(mutex);
                if (stopping) break;
                for (auto it = units.begin(); it != units.end();) {
                    Unit& unit = **it;
                    if (!unit.finished.load()) {
                        busy.insert(unit.target.output);
                        busyInputs.insert(unit.target.input);
                        ++it;
                        continue;
                    }
                    unit.thread.join();
                    written.ended(unit.target.output);
                    it = units.erase(it);
                }
            }

            // What is there now; a written unit whose output has gone is gone.
            scanPorts.closeInputs();
            scanPorts.closeOutput();
            const PortLayer::Counts counts = scanPorts.countDevices();
            std::vector<std::string> outputs;
            for (unsigned j = 0; j < counts.outputs; ++j)
                outputs.push_back(scanPorts.outputName(j));
            written.present(outputs);
            std::vector<std::string> candidates;
            for (const auto& name : outputs) {
                if (busy.count(name) != 0) continue;
                bool wanted = options.ports.empty();
                for (const auto& pin : options.ports) {
                    const OutputChoice choice = chooseOutput(pin, outputs);
                    if (choice.kind == OutputChoice::Kind::Found && choice.name == name)
                        wanted = true;
                }
                if (wanted) candidates.push_back(name);
            }

            if (!candidates.empty()) {
                const ScanResult found = scan.scan(image.modelId, {candidates, false});
                if (found.end == ScanEnd::Cancelled) break;
                std::lock_guard lock(mutex);
                if (stopping) break;
                for (const auto& name : candidates) {
                    const auto answer =
                        std::find_if(found.devices.begin(), found.devices.end(),
                                     [&](const FoundDevice& d) { return d.outputName == name; });
                    const bool heard = answer != found.devices.end();
                    if (!written.answered(name, heard ? std::optional(answer->mode) : std::nullopt))
                        continue;
                    // Two runs on one input would take each other's requests.
                    if (busyInputs.count(answer->inputName) != 0) continue;
                    busyInputs.insert(answer->inputName);
                    busy.insert(name);
                    board.printLine("Station: unit " + std::to_string(unitsStarted + 1) +
                                    " on output '" + terminalText(name) + "', answering on '" +
                                    terminalText(answer->inputName) + "' in " +
                                    deviceModeName(answer->mode) + " mode");
                    startUnit({name, answer->inputName, answer->version, answer->mode});
                }
            }

            std::unique_lock lock(mutex);
            changed.wait_for(lock, kStationRescanPause, [&] {
                return stopping || std::any_of(units.begin(), units.end(),
                                               [](const auto& u) { return u->finished.load(); });
            });
            if (stopping) break;
        }

        // Every lane ends (cancelled, when it was still writing) before the
        // summary.
        {
            std::lock_guard lock(mutex);
            stopping = true;
            for (auto& unit : units) unit->many->requestCancel();
        }
        for (auto& unit : units) unit->thread.join();
    }
    scanPorts.closeInputs();
    scanPorts.closeOutput();

    const unsigned total = passed + failed;
    board.printLine("Station stopped: " + std::to_string(total) +
                    (total == 1 ? " unit, " : " units, ") + std::to_string(passed) + " updated, " +
                    std::to_string(failed) + " failed");
    interrupts.done();
    return firstFailure;
}

}  // namespace vantrel::cli
