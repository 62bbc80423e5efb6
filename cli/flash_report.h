#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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

struct FlashReport {
    std::string file;
    std::string fileVersion;
    int exitCode = 0;
    std::vector<DeviceReport> devices;
};

// One JSON object on one line:
// {"file":"fw.bin","fileVersion":"V1.00","exitCode":0,"devices":[{"port":"x",
//  "input":"y","versionBefore":"1.01","versionValue":101,"modeBefore":"update",
//  "outcome":"updated","exitCode":0,"packets":715,"totalPackets":715,
//  "resends":0,"seconds":2.345}]}
// The version text is null where the device shows none (value 100), and
// everything about a device that never answered is null.
std::string reportJson(const FlashReport& report);

// Writes the report whole or not at all; throws on failure.
void writeReport(const std::filesystem::path& path, const FlashReport& report);

}  // namespace vantrel::cli
