#include "cli/terminal_status.h"

#include <algorithm>
#include <cmath>

#include "cli/format.h"
#include "engine/protocol.h"

namespace vantrel::cli {

namespace {
constexpr std::string_view kClearLine = "\r\x1b[K";
// Narrower than this, the bar is dropped and only the figures are shown.
constexpr unsigned kMinBarColumns = 10;
}  // namespace

TerminalStatus::TerminalStatus(std::FILE* out, Clock& clock, Options options)
    : out_(out), clock_(clock), options_(options) {
    if (options_.quiet) options_.progressBar = false;
}

void TerminalStatus::setImageLength(std::uint32_t length) {
    std::lock_guard lock(mutex_);
    imageLength_ = length;
}

void TerminalStatus::postLogLine(std::string_view line) {
    std::lock_guard lock(mutex_);
    printPendingDeviceVersion();
    writeLine(terminalText(line));
}

void TerminalStatus::printLine(std::string_view line) {
    std::lock_guard lock(mutex_);
    printPendingDeviceVersion();
    writeLine(line);
}

void TerminalStatus::postProgressRange(std::uint32_t upper) {
    std::lock_guard lock(mutex_);
    total_ = upper;
}

void TerminalStatus::postProgressPos(std::uint32_t pos) {
    std::lock_guard lock(mutex_);
    printPendingDeviceVersion();
    const auto now = clock_.now();
    if (pos == 0) {
        // A new run starts over: throughput counts from its first packet.
        rateStart_.reset();
    } else if (!rateStart_ || pos < rateStartPos_) {
        rateStart_ = now;
        rateStartPos_ = pos;
    }
    pos_ = pos;
    if (!options_.progressBar || finished_ || pos == 0) return;
    if (barShown_ && lastDraw_ && now - *lastDraw_ < kBarRedrawInterval) return;
    drawBar();
}

void TerminalStatus::showFileVersion(std::string_view text) {
    if (options_.quiet) return;
    std::lock_guard lock(mutex_);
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
    if (!versionPending_.exchange(false)) return;
    std::string text;
    {
        std::lock_guard lock(versionMutex_);
        text = deviceVersion_;
    }
    // A device answers every probe; one line per version it reports is enough.
    if (text == printedDeviceVersion_ || options_.quiet) return;
    printedDeviceVersion_ = text;
    writeLine("Device firmware version: " + terminalText(text));
}

void TerminalStatus::writeLine(std::string_view text) {
    const bool redraw = barShown_;
    clearBar();
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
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
    std::optional<double> rate;
    std::optional<Clock::Duration> left;
    if (rateStart_ && now - *rateStart_ >= kMinRateWindow) {
        const auto bytesFor = [this](std::uint32_t packets) {
            const std::uint64_t b = std::uint64_t{packets} * kImageBytesPerPacket;
            return imageLength_ != 0 ? std::min<std::uint64_t>(b, imageLength_) : b;
        };
        const double seconds = std::chrono::duration<double>(now - *rateStart_).count();
        const double done = static_cast<double>(bytesFor(pos_) - bytesFor(rateStartPos_));
        if (done > 0) {
            rate = done / seconds;
            const double remaining =
                static_cast<double>(bytesFor(total_) - std::min(bytesFor(total_), bytesFor(pos_)));
            left = std::chrono::duration_cast<Clock::Duration>(
                std::chrono::duration<double>(remaining / *rate));
        }
    }
    const std::string text = barText(pos_, total_, rate, left, options_.width);
    std::fwrite(kClearLine.data(), 1, kClearLine.size(), out_);
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
    barShown_ = true;
    lastDraw_ = now;
}

std::string TerminalStatus::barText(std::uint32_t pos, std::uint32_t total,
                                    std::optional<double> bytesPerSecond,
                                    std::optional<Clock::Duration> left, unsigned width) {
    const unsigned percent =
        total == 0
            ? 0
            : static_cast<unsigned>(std::min<std::uint64_t>(100, std::uint64_t{pos} * 100 / total));
    char figures[128];
    std::snprintf(figures, sizeof figures, " %u/%u %3u%%", pos, total, percent);
    std::string tail = figures;
    if (bytesPerSecond) tail += " " + std::to_string(std::llround(*bytesPerSecond)) + " B/s";
    if (left) tail += " " + formatDuration(*left) + " left";

    // The bar takes what the figures leave of the line, less one column so
    // that the cursor never wraps to the next line.
    const unsigned usable = width > 1 ? width - 1 : 0;
    if (usable < tail.size() + kMinBarColumns + 2) return tail.substr(0, usable);
    const unsigned inner = static_cast<unsigned>(usable - tail.size() - 2);
    const unsigned filled = total == 0 ? 0
                                       : static_cast<unsigned>(std::min<std::uint64_t>(
                                             inner, std::uint64_t{pos} * inner / total));
    return "[" + std::string(filled, '#') + std::string(inner - filled, '-') + "]" + tail;
}

}  // namespace vantrel::cli
