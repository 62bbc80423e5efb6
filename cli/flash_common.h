#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/flash_report.h"
#include "engine/upgrade.h"
#include "image/firmware.h"
#include "image/output_file.h"

namespace vantrel::cli {

class TraceBackend;

// What plain and many-device flashes share.

// The columns of the terminal on stderr, or the default.
unsigned terminalWidth();

RunSettings runSettingsOf(const FlashOptions& options);
Clock::Duration verifyTimeoutOf(const FlashOptions& options);

// Checks an output file an option names before any port is touched: false,
// after a message, when it must not be written (a folder, the firmware...).
bool outputFileUsable(const std::filesystem::path& path, const char* option,
                      const std::filesystem::path& firmware);

// A file an option names, made beside its target before anything else is
// done (so that a folder that cannot take it stops the flash before any
// device has seen a byte), and put in place when the flash ends. None after
// a message.
std::unique_ptr<AtomicFile> makeOutputFile(const std::filesystem::path& path, const char* option,
                                           const std::filesystem::path& firmware);

// The report of a flash as it goes: whatever path the flash ends on, end()
// writes it (when --report asked for one) saying how it ended.
class FlashRecord {
public:
    explicit FlashRecord(const FlashOptions& options);

    // Made first: false after a message when --report, --trace, or the two
    // naming one file, cannot be; the flash then ends with kExitBadFile, and
    // with a report when that one could be made.
    bool prepare();
    // The firmware file as it was read and accepted.
    void fileRead(const LoadedImage& state, const FirmwareTrailer& trailer);
    void midiSystem(std::string name) { report_.midiSystem = std::move(name); }

    // The trace's file, none without --trace.
    AtomicFile* traceFile() { return trace_.get(); }

    FlashReport& report() { return report_; }
    // Writes the report, if one was asked for, with `code` and `outcome`;
    // returns the code to exit with: kExitBadFile for a report that could not
    // be written when all else went well.
    int end(int code, const std::string& outcome);

private:
    const FlashOptions& options_;
    FlashReport report_;
    std::unique_ptr<AtomicFile> reportFile_;
    std::unique_ptr<AtomicFile> trace_;
};

// Outcomes of a flash that ended before any device was tried.
inline constexpr const char* kOutcomeFileRefused = "file refused";
inline constexpr const char* kOutcomeNoMidiSystem = "no MIDI system";
inline constexpr const char* kOutcomeUnknownPort = "unknown port";

// Puts a trace's file in place when any message passed through `trace`;
// otherwise leaves the file that was there as it was, and says so.
void finishTraceFile(TraceBackend& trace, AtomicFile& file);

}  // namespace vantrel::cli
