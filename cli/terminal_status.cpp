/*
 * Keeps a one-line progress bar at the foot of a terminal stream while lines are printed above it:
 * each line clears the bar, is written with its newline, and the bar is redrawn. The drawing calls
 * hold mutex_. The device version is stored under versionMutex_ with a pending flag and is printed
 * by the next call that holds mutex_, once per distinct version. Redraws from progress are spaced
 * by kBarRedrawInterval. tick redraws a bar that has had no progress for kWaitingNoteAfter, which
 * adds the waiting note. After finish the bar is cleared and never drawn again.
 */
#include "cli/terminal_status.h"

#include <algorithm>
#include <cmath>

#include "cli/format.h"
#include "engine/run_summary.h"
#include "engine/protocol.h"

namespace vantrel::cli {

namespace {
// "\r" goes back to column 0 and "ESC [K" erases to the end of the line, so no character of a
// longer earlier bar is left.
constexpr std::string_view kClearLine = "\r\x1b[K";
// Narrower than this, the bar is dropped and only the figures are shown.
constexpr unsigned kMinBarColumns = 10;
constexpr std::string_view kWaitingNote = "waiting for the device...";
}  // namespace

std::string deviceVersionLine(std::string_view device, std::string_view file) {
    std::string line = "Device firmware version: " + terminalText(device);
    if (file.empty()) return line;
    // The file shows "V1.01" where the device shows "1.01".
    const bool same =
        file.size() == device.size() + 1 && file.front() == 'V' && file.substr(1) == device;
    // Device "1.01" against file "V1.01" has sizes 4 and 5 and equal text after the 'V', so the
    // note is added. "1.01" against "V1.02" gets only the file part.
    line += " (file: " + terminalText(file) + ")";
    if (same) line += "; the device has this version already, and it is written again";
    return line;
}

TerminalStatus::TerminalStatus(std::FILE* out, Clock& clock, Options options)
    : out_(out), clock_(clock), options_(options) {
    if (options_.quiet) options_.progressBar = false;
}

void TerminalStatus::setImageLength(std::uint32_t length) {
    std::lock_guard lock(mutex_);
    imageLength_ = length;
    // Both setters pass both figures to the estimator, so they can be called in either order.
    estimator_.setImage(total_, imageLength_);
}

void TerminalStatus::postLogLine(std::string_view line) {
    std::lock_guard lock(mutex_);
    printPendingDeviceVersion();
    writeLine(terminalText(line));
}

void TerminalStatus::printLine(std::string_view line) {
    std::lock_guard lock(mutex_);
    printPendingDeviceVersion();
    // Unlike postLogLine, this text is written without terminalText.
    writeLine(line);
}

void TerminalStatus::postProgressRange(std::uint32_t upper) {
    std::lock_guard lock(mutex_);
    total_ = upper;
    estimator_.setImage(total_, imageLength_);
}

void TerminalStatus::postProgressPos(std::uint32_t pos) {
    std::lock_guard lock(mutex_);
    printPendingDeviceVersion();
    const auto now = clock_.now();
    estimator_.sample(now, pos);
    pos_ = pos;
    lastProgress_ = now;
    // A position of 0 is still sampled but draws nothing, so no bar appears before the first
    // packet.
    if (!options_.progressBar || finished_ || pos == 0) return;
    // A waiting note goes as soon as the device asks again.
    if (barShown_ && !noteShown_ && lastDraw_ && now - *lastDraw_ < kBarRedrawInterval) return;
    drawBar();
}

void TerminalStatus::tick() {
    std::lock_guard lock(mutex_);
    if (!barShown_ || finished_) return;
    // Only a bar that has been quiet for kWaitingNoteAfter is redrawn, and drawBar then adds the
    // waiting note.
    if (clock_.now() - lastProgress_ < kWaitingNoteAfter) return;
    drawBar();
}

void TerminalStatus::showFileVersion(std::string_view text) {
    std::lock_guard lock(mutex_);
    fileVersion_.assign(text);
    if (options_.quiet) return;
    writeLine("File version: " + terminalText(text));
}

void TerminalStatus::showDescription(std::string_view text) {
    if (options_.quiet) return;
    std::lock_guard lock(mutex_);
    writeLine("Description: " + terminalText(text));
}

void TerminalStatus::showDeviceVersion(std::string_view text) {
    std::lock_guard lock(versionMutex_);
    deviceVersion_.assign(text);
    // Only versionMutex_ is taken, so the version can be reported while another thread holds
    // mutex_.
    versionPending_.store(true);
}

std::string TerminalStatus::deviceVersion() const {
    std::lock_guard lock(versionMutex_);
    return deviceVersion_;
}

void TerminalStatus::finish() {
    std::lock_guard lock(mutex_);
    printPendingDeviceVersion();
    clearBar();
    finished_ = true;
}

void TerminalStatus::printPendingDeviceVersion() {
    // exchange clears the flag as it reads it, so one report is printed at most once.
    if (!versionPending_.exchange(false)) return;
    std::string text;
    {
        std::lock_guard lock(versionMutex_);
        text = deviceVersion_;
    }
    // A device answers every probe; one line per version it reports is enough.
    if (text == printedDeviceVersion_ || options_.quiet) return;
    printedDeviceVersion_ = text;
    writeLine(deviceVersionLine(text, fileVersion_));
}

void TerminalStatus::writeLine(std::string_view text) {
    const bool redraw = barShown_;
    clearBar();
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
    // The bar is put back under the line, but not after finish.
    if (redraw && !finished_) drawBar();
    std::fflush(out_);
}

void TerminalStatus::clearBar() {
    if (!barShown_) return;
    std::fwrite(kClearLine.data(), 1, kClearLine.size(), out_);
    std::fflush(out_);
    barShown_ = false;
}

void TerminalStatus::drawBar() {
    const auto now = clock_.now();
    const ProgressEstimate estimate = estimator_.estimate();
    // widthNow is read at each draw, so a resized terminal is followed.
    const unsigned width = options_.widthNow ? options_.widthNow() : options_.width;
    const bool waiting = now - lastProgress_ >= kWaitingNoteAfter;
    const std::string text = barText(pos_, total_, estimate.bytesPerSecond, estimate.timeLeft,
                                     width, waiting ? kWaitingNote : std::string_view{});
    std::fwrite(kClearLine.data(), 1, kClearLine.size(), out_);
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
    barShown_ = true;
    // noteShown_ lets the next progress redraw at once, which removes the note.
    noteShown_ = waiting;
    lastDraw_ = now;
}

std::string TerminalStatus::barText(std::uint32_t pos, std::uint32_t total,
                                    std::optional<double> bytesPerSecond,
                                    std::optional<Clock::Duration> left, unsigned width,
                                    std::string_view note) {
    // The 64-bit product keeps pos * 100 from overflowing. min caps a pos above total at 100. For
    // example, 300 of 1200 gives 25.
    const unsigned percent =
        total == 0
            ? 0
            : static_cast<unsigned>(std::min<std::uint64_t>(100, std::uint64_t{pos} * 100 / total));
    char figures[128];
    std::snprintf(figures, sizeof figures, " %u/%u %3u%%", pos, total, percent);
    std::string tail = figures;
    if (bytesPerSecond) tail += " " + std::to_string(std::llround(*bytesPerSecond)) + " B/s";
    if (left) tail += " " + formatDuration(*left) + " left";
    // A note matters more than the bar: it takes the bar's room when needed.
    if (!note.empty()) tail += " " + std::string(note);

    // The bar takes what the figures leave of the line, less one column so
    // that the cursor never wraps to the next line.
    const unsigned usable = width > 1 ? width - 1 : 0;
    // At width 80, usable is 79 and the tail " 300/1200  25%" is 14 columns, so inner is 63 and
    // filled is 300 * 63 / 1200 = 15. Below 26 usable columns, only the figures are shown, cut to
    // fit.
    if (usable < tail.size() + kMinBarColumns + 2) return tail.substr(0, usable);
    const unsigned inner = static_cast<unsigned>(usable - tail.size() - 2);
    const unsigned filled = total == 0 ? 0
                                       : static_cast<unsigned>(std::min<std::uint64_t>(
                                             inner, std::uint64_t{pos} * inner / total));
    return "[" + std::string(filled, '#') + std::string(inner - filled, '-') + "]" + tail;
}

}  // namespace vantrel::cli
