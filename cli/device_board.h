#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/terminal_status.h"
#include "engine/clock.h"
#include "engine/progress.h"
#include "engine/status.h"

namespace vantrel::cli {

// Bar lines give the port name at most this many columns.
inline constexpr std::size_t kLaneLabelColumns = 24;

// The terminal face of writing several devices at once: every device's log
// lines in the order they come, each prefixed with the device's port, and
// below them, on a terminal, one progress bar per device that every line
// clears and redraws.
//
// Each device has a lane, a StatusSink of its own that its run reports
// through from its own thread; the lines of the program and of the scan go
// through common(). Whatever comes in, lines are whole and never mixed.
class DeviceBoard {
public:
    struct Options {
        bool progressBars = false;  // only when the stream is a terminal
        bool quiet = false;         // no bars, no file or device texts
        unsigned width = kDefaultTerminalWidth;
        std::function<unsigned()> widthNow;  // asked at every redraw when set
    };

    DeviceBoard(std::FILE* out, Clock& clock, Options options);
    ~DeviceBoard();
    DeviceBoard(const DeviceBoard&) = delete;
    DeviceBoard& operator=(const DeviceBoard&) = delete;

    // Unprefixed lines, and the file's texts; the device versions that a
    // scan's input handler reports are left to showVersionBefore().
    StatusSink& common();

    // One lane per device, in the order given; once, before any lane reports.
    // With `prefix`, every line of a lane starts with "[label] ".
    void setLanes(const std::vector<std::string>& labels, bool prefix, std::uint32_t totalPackets,
                  std::uint32_t imageLength);
    StatusSink& lane(std::size_t index);
    std::size_t laneCount() const { return lanes_.size(); }

    // The device's version as the scan saw it, beside the file's, before
    // anything is written to it.
    void showVersionBefore(std::size_t index, std::string_view deviceVersion);

    // A line of the program's own: unprefixed, or a lane's with its prefix.
    void printLine(std::string_view line);
    void printLaneLine(std::size_t index, std::string_view line);
    // Now and then from another thread: notes a device gone quiet.
    void tick();
    // Takes the bars off the screen for good.
    void finish();

    std::string fileVersion() const;

    // A bar line: the label in a column of its own, then the figures.
    static std::string laneBarText(std::string_view label, std::size_t labelColumns,
                                   std::uint32_t pos, std::uint32_t total,
                                   std::optional<double> bytesPerSecond,
                                   std::optional<Clock::Duration> left, unsigned width,
                                   std::string_view note = {});

private:
    class Common;
    class Lane;

    // Callers hold mutex_.
    void writeLine(std::string_view text);
    void clearBars();
    void drawBars();
    void printPendingVersion(Lane& lane);

    void laneLog(Lane& lane, std::string_view line);
    void laneProgress(Lane& lane, std::uint32_t pos);
    void laneRange(Lane& lane, std::uint32_t upper);
    void commonLog(std::string_view line);
    void commonText(std::string_view title, std::string_view text, bool fileVersion);

    std::FILE* out_;
    Clock& clock_;
    Options options_;
    std::unique_ptr<Common> common_;
    // Made by setLanes() before any lane is used, and never changed after.
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::size_t labelColumns_ = 0;
    bool prefix_ = false;

    mutable std::mutex mutex_;
    std::string fileVersion_;
    unsigned barLines_ = 0;  // bar lines on the screen now
    bool finished_ = false;
    std::optional<Clock::TimePoint> lastDraw_;
};

}  // namespace vantrel::cli
