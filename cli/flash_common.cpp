#include "cli/flash_common.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <string>

#include "cli/console.h"
#include "cli/terminal_status.h"
#include "image/file_error.h"
#include "image/output_file.h"

namespace vantrel::cli {

unsigned terminalWidth() {
    const unsigned columns = terminalColumns();
    return columns > 0 ? columns : kDefaultTerminalWidth;
}

RunSettings runSettingsOf(const FlashOptions& options) {
    RunSettings settings;
    settings.stallTimeout = std::chrono::duration_cast<Clock::Duration>(
        std::chrono::duration<double>(options.stallTimeoutSeconds));
    settings.maxResends = options.maxResends;
    settings.skipSame = options.skipSame;
    settings.noDowngrade = options.noDowngrade;
    return settings;
}

bool outputFileUsable(const std::filesystem::path& path, const char* option,
                      const std::filesystem::path& firmware) {
    // Replaces only a regular file, and never the firmware file.
    try {
        checkOutputTarget(path, true, {firmware});
        return true;
    } catch (const std::exception& e) {
        printError(std::string(option) + ": " + e.what());
        return false;
    }
}

bool openTraceFile(const std::filesystem::path& path, std::ofstream& out) {
    errno = 0;
    out.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (out) return true;
    printError("cannot write trace '" + displayPath(path) +
               "': " + errnoCause(errno, "cannot be created"));
    return false;
}

bool saveReport(const std::filesystem::path& path, const FlashReport& report) {
    try {
        writeReport(path, report);
        return true;
    } catch (const std::exception& e) {
        printError(std::string("--report: ") + e.what());
        return false;
    }
}

}  // namespace vantrel::cli
