/*
 * Implements the devices command: takes a model ID from a firmware file or from --model or
 * --model-hex text, opens the MIDI backend, optionally waits for a device of that model, then
 * scans and lists every device that answered. The scan's lines go to stderr through a quiet
 * DeviceBoard; the table or JSON goes to stdout. An interrupt, seen through an InterruptWatcher,
 * cancels the wait and the scan. The scan's end and what it found decide the exit code: cancelled,
 * failed when there are no inputs, no device, or success.
 */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/device_board.h"
#include "cli/flash_common.h"
#include "cli/format.h"
#include "cli/midi_api.h"
#include "cli/run_watch.h"
#include "engine/device_scan.h"
#include "engine/device_wait.h"
#include "engine/exit_code.h"
#include "engine/protocol.h"
#include "engine/system_clock.h"
#include "image/firmware.h"
#include "image/user_input.h"
#include "midi/port_set.h"

namespace vantrel::cli {

namespace {

// Shown where a device's reply carries the value that shows no version.
constexpr const char* kNoVersionText = "-";

// The model to look for, from exactly one of the three ways to give it;
// false after a message.
bool loadModel(const DevicesOptions& options, ModelId& model, StatusSink& status, Clock& clock) {
    // Counts the ways the model was given; none, or two or more, are refused before anything is
    // loaded.
    const int given = (options.file ? 1 : 0) + (options.model ? 1 : 0) + (options.modelHex ? 1 : 0);
    if (given != 1) {
        printError("devices: give one of FILE, --model or --model-hex (see vantrel-cli --help)");
        return false;
    }
    if (options.file) {
        try {
            const LoadResult loaded = loadFirmwareFile(*options.file);
            showLoadResult(status, clock, loaded);
            // Only an accepted file sets `model`.
            if (loaded.accepted) model = loaded.image->modelId;
            return loaded.accepted;
        } catch (const std::exception& e) {
            printError(e.what());
            return false;
        }
    }
    std::string why;
    // Here exactly one of model and modelHex is set, since given is 1 and file is not; `why`
    // carries the parser's reason into the message.
    const auto id = options.model ? parseModelIdChars(*options.model, why)
                                  : parseModelIdHex(*options.modelHex, why);
    if (!id) {
        printError((options.model ? "--model: " : "--model-hex: ") + why);
        return false;
    }
    model = *id;
    return true;
}

std::string versionOf(const FoundDevice& device) {
    // An empty optional from deviceVersionText becomes kNoVersionText.
    return deviceVersionText(device.version).value_or(kNoVersionText);
}

void printTable(const std::vector<FoundDevice>& devices) {
    // Each column is as wide as its header or its widest entry, measured after terminalText, which
    // is the same text that is printed.
    std::size_t outputWidth = std::string_view("OUTPUT").size();
    std::size_t inputWidth = std::string_view("INPUT").size();
    std::size_t versionWidth = std::string_view("VERSION").size();
    for (const auto& d : devices) {
        outputWidth = std::max(outputWidth, terminalText(d.outputName).size());
        inputWidth = std::max(inputWidth, terminalText(d.inputName).size());
        versionWidth = std::max(versionWidth, versionOf(d).size());
    }
    const auto row = [&](const std::string& output, const std::string& input,
                         const std::string& version, const std::string& mode) {
        // %-*s pads to the width given, left aligned; MODE, the last column, is not padded.
        std::printf("%-*s  %-*s  %-*s  %s\n", static_cast<int>(outputWidth), output.c_str(),
                    static_cast<int>(inputWidth), input.c_str(), static_cast<int>(versionWidth),
                    version.c_str(), mode.c_str());
    };
    row("OUTPUT", "INPUT", "VERSION", "MODE");
    for (const auto& d : devices)
        row(terminalText(d.outputName), terminalText(d.inputName), versionOf(d),
            deviceModeName(d.mode));
}

void printJson(const std::vector<FoundDevice>& devices) {
    std::string json = "[";
    for (const auto& d : devices) {
        const auto version = deviceVersionText(d.version);
        // json holds only "[" until the first object, so a size above 1 means a comma is needed.
        json += (json.size() > 1 ? ",{" : "{");
        json += "\"output\":" + jsonString(d.outputName) + ",\"input\":" + jsonString(d.inputName) +
                ",\"version\":" + (version ? jsonString(*version) : std::string("null")) +
                ",\"versionValue\":" + std::to_string(d.version) +
                ",\"mode\":" + jsonString(deviceModeName(d.mode)) + "}";
    }
    std::printf("%s]\n", json.c_str());
}

}  // namespace

int runDevices(const DevicesOptions& options) {
    Interrupts interrupts;
    SystemClock clock;
    // Only the scan's own lines, on stderr; the list goes to stdout.
    DeviceBoard board(stderr, clock, {false, true, terminalWidth(), {}});

    ModelId model{};
    // A missing or doubled model, or a bad file, ends with kExitBadFile.
    if (!loadModel(options, model, board.common(), clock)) return kExitBadFile;

    int failure = kExitOk;
    // When no backend comes back, failure holds the exit code to return.
    auto backend = openMidiBackend(options.api, failure);
    if (!backend) return failure;

    MidiPortSet ports(*backend, timing::kMaxScanInputs);
    DeviceScan scan(ports, board.common(), clock);
    // A wait exists only with --wait; without it the scan runs at once.
    std::optional<DeviceWait> wait;
    if (options.waitSeconds)
        wait.emplace(ports, board.common(), clock, waitDuration(*options.waitSeconds));
    ScanResult result;
    {
        // Set by the watcher, so that a cancel during the wait also skips the scan after it.
        std::atomic<bool> cancelled{false};
        // On an interrupt the callback cancels both the scan and the wait; the watcher's own lines
        // go through the board, so they do not break into the scan's.
        InterruptWatcher watcher(
            interrupts,
            [&] {
                cancelled.store(true);
                scan.requestCancel();
                if (wait) wait->requestCancel();
            },
            [&board](std::string_view line) { board.printLine(line); });
        if (wait) wait->forDevice(model);
        // A scan of its own after the wait: the list is of one moment.
        if (cancelled.load())
            result.end = ScanEnd::Cancelled;
        else
            result = scan.scan(model);
    }
    // The watcher has gone with the block above: a console that is being closed may now end the
    // process.
    interrupts.done();

    switch (result.end) {
        case ScanEnd::Cancelled:
            return kExitCancelled;
        case ScanEnd::NoInputs:
            // With --json an empty list still goes to stdout, so the output is JSON in this case
            // too.
            if (options.json) printJson({});
            return kExitFailed;
        case ScanEnd::Done:
            break;
    }
    if (options.json) {
        printJson(result.devices);
    } else if (!result.devices.empty()) {
        printTable(result.devices);
    }
    // tooLate is printed whether or not any device answered; when it is set and none did, it
    // stands in for the no-device message.
    if (!result.tooLate.empty()) board.printLine(result.tooLate);
    if (result.devices.empty()) {
        if (result.tooLate.empty())
            board.printLine("No device answered the probe for model ID " + hexBytes(model) + " (" +
                            printableAscii(model) + ")");
        // No device answering gives kExitNoDevice, apart from kExitFailed, which is for a scan
        // with no inputs.
        return kExitNoDevice;
    }
    return kExitOk;
}

}  // namespace vantrel::cli
