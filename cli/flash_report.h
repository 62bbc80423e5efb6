#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/flash_many.h"
#include "engine/device_scan.h"

namespace vantrel::cli {

// One device's line of a flash, for the summary and the report.
struct DeviceReport {
    std::string port;                      // the output it listens on
    std::optional<std::string> input;      // where it answered; none when it did not
    std::optional<std::uint32_t> version;  // its version value before the flash
    std::optional<DeviceMode> mode;        // its mode when it was found
    DeviceRun run;
    std::uint32_t totalPackets = 0;
    std::uint32_t imageLength = 0;
};

// The firmware file as it was read for the flash.
struct ReportedFile {
    std::string path;      // as given
    std::string fullPath;  // absolute
    std::optional<std::uint64_t> size;
    std::optional<std::string> sha256;  // of the bytes read, lower-case hex
};

struct FlashReport {
    std::string tool;  // "vantrel-cli 1.1"
    std::chrono::system_clock::time_point started{};
    std::chrono::system_clock::time_point ended{};
    ReportedFile file;
    std::string fileVersion;  // empty: the file was not read
    std::string midiSystem;   // empty: none was opened
    int exitCode = 0;
    // What happened, in the words of the devices' outcomes ("updated",
    // "cancelled", "output busy", "no device", ...) or of what stopped the
    // run before any device ("file refused", "no MIDI system", "unknown port").
    std::string outcome;
    std::vector<DeviceReport> devices;
    // The flash was asked to verify each device after its update: every
    // device then says what it reported after its restart.
    bool verify = false;
};

// "2024-05-01T12:34:56.789Z".
std::string isoTime(std::chrono::system_clock::time_point time);

// One JSON object on one line: the fields it always had first, in their
// order, then the newer ones (README: "The flash report"):
// {"file":"fw.bin","fileVersion":"V1.00","exitCode":0,"outcome":"updated",
//  "tool":"vantrel-cli 1.1","started":"...Z","ended":"...Z",
//  "filePath":"/abs/fw.bin","fileSize":20015,"fileSha256":"...",
//  "midiSystem":"jack","devices":[{"port":"x","input":"y","versionBefore":"1.01",
//  "versionValue":101,"modeBefore":"update","outcome":"updated","exitCode":0,
//  "packets":715,"totalPackets":715,"resends":0,"seconds":2.345}]}
// With verify, each device ends with "versionAfter":"1.02",
// "versionAfterValue":102,"verified":true (false when it was written but
// reported another version or none; null when it was not written).
// The version text is null where the device shows none (value 100), and
// everything about a device that never answered, or a file never read, is
// null.
std::string reportJson(const FlashReport& report);

// One device's object of the report, as reportJson() writes it.
std::string deviceReportJson(const DeviceReport& device, bool verify);

// Writes the report's line to `out` (the report file, made before the run).
void writeReport(std::ostream& out, const FlashReport& report);

}  // namespace vantrel::cli
