#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/clock.h"
#include "engine/status.h"

namespace vantrel::cli {

// The bar is redrawn at most this often, so that a fast transfer does not
// spend its time writing to the terminal.
inline constexpr Clock::Duration kBarRedrawInterval = std::chrono::milliseconds(100);
// Below this much write time a throughput figure is mostly noise.
inline constexpr Clock::Duration kMinRateWindow = std::chrono::milliseconds(200);
inline constexpr unsigned kDefaultTerminalWidth = 80;

// The terminal face of a run: log lines in order on one stream, and below
// them, on a terminal, a progress bar that every line clears and redraws.
class TerminalStatus final : public StatusSink {
public:
    struct Options {
        bool progressBar = false;  // only when the stream is a terminal
        bool quiet = false;        // no bar, no file or device texts
        unsigned width = kDefaultTerminalWidth;
    };

    TerminalStatus(std::FILE* out, Clock& clock, Options options);

    // Lets throughput be counted in image bytes rather than packets.
    void setImageLength(std::uint32_t length);

    void postLogLine(std::string_view line) override;
    void postProgressRange(std::uint32_t upper) override;
    void postProgressPos(std::uint32_t pos) override;
    void showFileVersion(std::string_view text) override;
    void showDescription(std::string_view text) override;
    void showDeviceVersion(std::string_view text) override;
    void enableStart(bool) override {}

    // A line of the program's own, printed like a log line.
    void printLine(std::string_view line);
    // Takes the bar off the screen for good.
    void finish();
    // The last device version shown, or empty.
    std::string deviceVersion() const;

    // One bar line, at most `width` columns. `bytesPerSecond` and `left` are
    // left out when not known yet.
    static std::string barText(std::uint32_t pos, std::uint32_t total,
                               std::optional<double> bytesPerSecond,
                               std::optional<Clock::Duration> left, unsigned width);

private:
    void writeLine(std::string_view text);  // caller holds mutex_
    void clearBar();                        // caller holds mutex_
    void drawBar();                         // caller holds mutex_
    void printPendingDeviceVersion();       // caller holds mutex_

    std::FILE* out_;
    Clock& clock_;
    Options options_;

    std::mutex mutex_;
    std::uint32_t imageLength_ = 0;
    std::uint32_t total_ = 0;
    std::uint32_t pos_ = 0;
    bool barShown_ = false;
    bool finished_ = false;
    std::optional<Clock::TimePoint> lastDraw_;
    std::optional<Clock::TimePoint> rateStart_;
    std::uint32_t rateStartPos_ = 0;

    // Handed over by the MIDI input thread: only a copy is made under this
    // lock, the printing happens on the next report of the worker.
    mutable std::mutex versionMutex_;
    std::string deviceVersion_;
    std::string printedDeviceVersion_;
    std::atomic<bool> versionPending_{false};
};

}  // namespace vantrel::cli
