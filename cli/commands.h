#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/exit_code.h"

namespace vantrel::cli {

// Exit codes: engine/exit_code.h.

struct InfoOptions {
    std::filesystem::path file;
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
};
int runPorts(const PortsOptions& options);

struct FlashOptions {
    std::filesystem::path file;
    std::string api = "auto";
    double stallTimeoutSeconds = 0;  // 0: the engine's default
    std::optional<std::filesystem::path> trace;
    bool quiet = false;
};
// Blocks SIGINT and SIGTERM itself; must be called before any thread exists.
int runFlash(const FlashOptions& options);

// Prints "vantrel-cli: <message>" on stderr.
void printError(const std::string& message);

}  // namespace vantrel::cli
