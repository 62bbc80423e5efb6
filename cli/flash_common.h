#pragma once

#include <filesystem>
#include <fstream>
#include <optional>

#include "cli/commands.h"
#include "cli/flash_report.h"
#include "engine/upgrade.h"

namespace vantrel::cli {

// What plain and many-device flashes share.

// The columns of the terminal on stderr, or the default.
unsigned terminalWidth();

RunSettings runSettingsOf(const FlashOptions& options);

// Checks an output file an option names before any port is touched: false,
// after a message, when it must not be written (a folder, the firmware...).
bool outputFileUsable(const std::filesystem::path& path, const char* option,
                      const std::filesystem::path& firmware);

// Opens a trace file for writing; false after a message.
bool openTraceFile(const std::filesystem::path& path, std::ofstream& out);

// Writes the --report file; false after a message.
bool saveReport(const std::filesystem::path& path, const FlashReport& report);

}  // namespace vantrel::cli
