#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/clock.h"
#include "engine/progress.h"
#include "engine/status.h"

namespace vantrel::cli {

// The bar is redrawn at most this often, so that a fast transfer does not
// spend its time writing to the terminal.
inline constexpr Clock::Duration kBarRedrawInterval = std::chrono::milliseconds(100);
// Below this much write time a throughput figure is mostly noise.
inline constexpr Clock::Duration kMinRateWindow = std::chrono::milliseconds(200);
inline constexpr unsigned kDefaultTerminalWidth = 80;
// After this long with no new request from the device, the bar says that the
// tool is waiting for it, so that a quiet device does not look like a hang.
inline constexpr Clock::Duration kWaitingNoteAfter = std::chrono::seconds(2);

// "Device firmware version: 1.01", with the file's version beside it when it
// is known ("(file: V1.02)"), and a note when the two are the same: the
// device is written all the same.
std::string deviceVersionLine(std::string_view device, std::string_view file);

// The terminal face of a run: log lines in order on one stream, and below
// them, on a terminal, a progress bar that every line clears and redraws.
class TerminalStatus final : public StatusSink {
public:
    struct Options {
        bool progressBar = false;  // only when the stream is a terminal
        bool quiet = false;        // no bar, no file or device texts
        unsigned width = kDefaultTerminalWidth;
        // Asked at every redraw when set, so that the bar follows a terminal
        // that is resized; `width` otherwise.
        std::function<unsigned()> widthNow;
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
    // Called now and then from another thread: redraws the bar with a note
    // once the device has asked for nothing for kWaitingNoteAfter.
    void tick();
    // Takes the bar off the screen for good.
    void finish();
    // The last device version shown, or empty.
    std::string deviceVersion() const;

    // One bar line, at most `width` columns. `bytesPerSecond` and `left` are
    // left out when not known yet; `note` follows the figures when it fits.
    static std::string barText(std::uint32_t pos, std::uint32_t total,
                               std::optional<double> bytesPerSecond,
                               std::optional<Clock::Duration> left, unsigned width,
                               std::string_view note = {});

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
    bool noteShown_ = false;
    bool finished_ = false;
    std::optional<Clock::TimePoint> lastDraw_;
    Clock::TimePoint lastProgress_{};
    ProgressEstimator estimator_{kMinRateWindow};

    // Handed over by the MIDI input thread: only a copy is made under this
    // lock, the printing happens on the next report of the worker.
    mutable std::mutex versionMutex_;
    std::string deviceVersion_;
    std::string printedDeviceVersion_;
    std::string fileVersion_;  // under mutex_
    std::atomic<bool> versionPending_{false};
};

}  // namespace vantrel::cli
