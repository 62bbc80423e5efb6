#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "engine/exit_code.h"
#include "engine/update_verify.h"

namespace vantrel::cli {

// Exit codes: engine/exit_code.h.

struct InfoOptions {
    std::vector<std::filesystem::path> files;
    bool json = false;
};
int runInfo(const InfoOptions& options);

struct PackCommandOptions {
    std::optional<std::string> model;     // five characters
    std::optional<std::string> modelHex;  // ten hex digits
    std::string version;                  // three characters
    std::filesystem::path body;
    std::filesystem::path out;
    bool force = false;
    unsigned byte8 = 0;
    unsigned byte9 = 0;
};
int runPack(const PackCommandOptions& options);

struct PortsOptions {
    std::string api = "auto";
    bool json = false;
};
int runPorts(const PortsOptions& options);

struct FlashOptions {
    std::filesystem::path file;
    std::string api = "auto";
    double stallTimeoutSeconds =
        std::chrono::duration<double>(timing::kDefaultStallTimeout).count();
    unsigned maxResends = timing::kDefaultMaxResends;
    bool skipSame = false;
    bool noDowngrade = false;
    std::optional<std::filesystem::path> trace;
    bool quiet = false;
    // Only these outputs (names, or a part of one name each); several are
    // written at once.
    std::vector<std::string> ports;
    // Every output whose device answers for the file's model, all at once.
    bool all = false;
    // A JSON summary of every device written.
    std::optional<std::filesystem::path> report;
    // Write to an output another program holds the lock of, after a warning.
    bool ignoreLock = false;
    // After the update, wait for the device to be switched off and on and
    // compare the version it then reports with the file's.
    bool verify = false;
    double verifyTimeoutSeconds =
        std::chrono::duration<double>(timing::kDefaultVerifyTimeout).count();
    // Wait this long for the device (or the --port outputs and their
    // devices) to appear before the flash starts.
    std::optional<double> waitSeconds;
};
// Holds back Ctrl-C, SIGTERM and SIGHUP itself; must be called before any
// thread exists.
int runFlash(const FlashOptions& options);
// flash with --port or --all: a scan first, then every device at once.
int runFlashDevices(const FlashOptions& options);
// station: writes every device of the file's model as it appears, until
// Ctrl-C or SIGTERM; `all`, `trace` and `waitSeconds` are not used. Holds
// back Ctrl-C, SIGTERM and SIGHUP itself; must be called before any thread
// exists.
int runStation(const FlashOptions& options);

struct DevicesOptions {
    std::optional<std::filesystem::path> file;  // the model ID from a firmware file,
    std::optional<std::string> model;           // or as five characters,
    std::optional<std::string> modelHex;        // or as ten hex digits
    std::string api = "auto";
    bool json = false;
    // Wait this long for a device of the model to appear.
    std::optional<double> waitSeconds;
};
// Lists every device that answers a Probe for the model. Holds back Ctrl-C,
// SIGTERM and SIGHUP itself; must be called before any thread exists.
int runDevices(const DevicesOptions& options);

// A --wait value as the engine's time.
Clock::Duration waitDuration(double seconds);

// Prints "vantrel-cli: <message>" on stderr.
void printError(const std::string& message);

}  // namespace vantrel::cli
