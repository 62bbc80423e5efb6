/*
 * Shared helpers for the single-device and many-device flashes: turning option seconds into clock
 * durations, checking and making output files, finishing a trace file, and FlashRecord, which
 * carries the report. FlashRecord is meant to be used in order: construct it, call prepare() to
 * make the report and trace files, call fileRead() once the firmware is accepted, then call end()
 * on every exit path to write and commit the report. Output files are AtomicFile objects; each is
 * committed or discarded at the end rather than written in place.
 */
#include "cli/flash_common.h"

#include <chrono>
#include <exception>
#include <string>

#include "cli/console.h"
#include "cli/terminal_status.h"
#include "cli/trace_backend.h"
#include "image/file_error.h"
#include "image/sha256.h"

namespace vantrel::cli {

unsigned terminalWidth() {
    const unsigned columns = terminalColumns();
    // A column count of zero falls back to kDefaultTerminalWidth.
    return columns > 0 ? columns : kDefaultTerminalWidth;
}

RunSettings runSettingsOf(const FlashOptions& options) {
    RunSettings settings;
    // Fractional seconds are kept down to one tick of Clock::Duration, and duration_cast truncates
    // toward zero.
    settings.stallTimeout = std::chrono::duration_cast<Clock::Duration>(
        std::chrono::duration<double>(options.stallTimeoutSeconds));
    settings.maxResends = options.maxResends;
    settings.skipSame = options.skipSame;
    settings.noDowngrade = options.noDowngrade;
    return settings;
}

Clock::Duration verifyTimeoutOf(const FlashOptions& options) {
    return std::chrono::duration_cast<Clock::Duration>(
        std::chrono::duration<double>(options.verifyTimeoutSeconds));
}

bool outputFileUsable(const std::filesystem::path& path, const char* option,
                      const std::filesystem::path& firmware) {
    // Replaces only a regular file, and never the firmware file.
    try {
        // checkOutputTarget throws to reject a target; the message is printed with the option
        // first, as in "--report: ...".
        checkOutputTarget(path, true, {firmware});
        return true;
    } catch (const std::exception& e) {
        printError(std::string(option) + ": " + e.what());
        return false;
    }
}

std::unique_ptr<AtomicFile> makeOutputFile(const std::filesystem::path& path, const char* option,
                                           const std::filesystem::path& firmware) {
    if (!outputFileUsable(path, option, firmware)) return nullptr;
    try {
        // Making the file can also throw. Both kinds of failure print a message and give nullptr.
        return std::make_unique<AtomicFile>(path);
    } catch (const std::exception& e) {
        printError(std::string(option) + ": " + e.what());
        return nullptr;
    }
}

void finishTraceFile(TraceBackend& trace, AtomicFile& file) {
    // The trace is flushed first, so that ok() and messages() account for every line written.
    trace.flush();
    if (!trace.ok())
        printError("the trace '" + displayPath(file.target()) +
                   "' is incomplete: some lines were lost");
    // When no message passed, the file is discarded, so whatever was already at the target stays
    // as it was.
    if (trace.messages() == 0) {
        file.discard();
        printError("no MIDI message passed: the trace '" + displayPath(file.target()) +
                   "' was left as it was");
        return;
    }
    try {
        // A commit that fails is only reported here; the exit code is not changed.
        file.commit();
    } catch (const std::exception& e) {
        printError(std::string("--trace: ") + e.what());
    }
}

FlashRecord::FlashRecord(const FlashOptions& options) : options_(options) {
    report_.tool = std::string("vantrel-cli ") + VANTREL_VERSION;
    report_.verify = options.verify;
    report_.started = std::chrono::system_clock::now();
    report_.file.path = displayPath(options.file);
    std::error_code ec;
    // This overload of absolute() does not throw; on failure the path as given is used instead.
    // lexically_normal turns "/a/b/../fw.bin" into "/a/fw.bin".
    const std::filesystem::path full = std::filesystem::absolute(options.file, ec);
    report_.file.fullPath = displayPath(ec ? options.file : full.lexically_normal());
}

bool FlashRecord::prepare() {
    // Before either is made: a report written now would be the trace.
    if (options_.trace && options_.report && sameFile(*options_.trace, *options_.report)) {
        printError("--trace and --report both name '" + displayPath(*options_.trace) +
                   "'; give each a file of its own");
        return false;
    }
    if (options_.report) {
        // The report file is made before the trace. If the report fails, no trace is made and
        // end() writes nothing. If only the trace fails, end() still writes the report.
        reportFile_ = makeOutputFile(*options_.report, "--report", options_.file);
        if (!reportFile_) return false;
    }
    if (options_.trace) {
        trace_ = makeOutputFile(*options_.trace, "--trace", options_.file);
        if (!trace_) return false;
    }
    return true;
}

void FlashRecord::fileRead(const LoadedImage& state, const FirmwareTrailer& trailer) {
    // The file version is recorded with or without --report; the hash is computed only when a
    // report will be written.
    report_.fileVersion = versionText(state.fileVersion);
    if (!options_.report) return;
    // The bytes that were read, not the file as it may be by now.
    Sha256 sha;
    // Order of the hash: the body, then the trailer fields. The size is the body length plus
    // kTrailerSize.
    sha.update(state.body);
    sha.update(trailer.modelId);
    sha.update(trailer.fileVersion);
    const std::uint8_t free[] = {trailer.trailerByte8, trailer.trailerByte9};
    sha.update(free);
    sha.update(trailer.magic);
    report_.file.sha256 = Sha256::hex(sha.finish());
    // The length is widened first, so the sum is computed in 64 bits.
    report_.file.size = std::uint64_t{state.length()} + kTrailerSize;
}

int FlashRecord::end(int code, const std::string& outcome) {
    // Without a report file, the code passes through unchanged.
    if (!reportFile_) return code;
    report_.exitCode = code;
    report_.outcome = outcome;
    report_.ended = std::chrono::system_clock::now();
    try {
        writeReport(reportFile_->stream(), report_);
        reportFile_->commit();
    } catch (const std::exception& e) {
        printError(std::string("--report: ") + e.what());
        // When the report cannot be written, a successful flash becomes kExitBadFile; any failure
        // code already given is kept.
        return code == kExitOk ? kExitBadFile : code;
    }
    return code;
}

}  // namespace vantrel::cli
