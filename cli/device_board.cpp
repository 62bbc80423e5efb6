/*
 * Implements DeviceBoard: the common sink and each lane forward every report into the board, which
 * handles them one at a time under a single mutex and writes them to one stream. Each line first
 * erases the block of bars with cursor moves, then prints the line, then redraws one bar per lane,
 * so text scrolls above the bars. A device version heard on the MIDI input thread is stored in its
 * lane under a mutex of its own and flagged. The lane's next report, or finish(), prints it.
 * finish() clears the bars and sets finished_, after which no bars are drawn.
 */
#include "cli/device_board.h"

#include <algorithm>

#include "cli/format.h"

namespace vantrel::cli {

namespace {
// A carriage return, then erase to the end of the line: each bar starts at column 0, and anything
// left from a wider earlier bar is removed.
constexpr std::string_view kClearLine = "\r\x1b[K";
constexpr std::string_view kWaitingNote = "waiting for the device...";
// Where a label is cut, this stands for what was left out; the end of a
// port name is what tells devices apart.
constexpr std::string_view kCutMark = "~";
}  // namespace

// The sink for the program's and the scan's lines: log lines and the file's texts are printed
// without a prefix, and progress and start reports are dropped.
class DeviceBoard::Common final : public StatusSink {
public:
    explicit Common(DeviceBoard& board) : board_(board) {}
    void postLogLine(std::string_view line) override { board_.commonLog(line); }
    void postProgressRange(std::uint32_t) override {}
    void postProgressPos(std::uint32_t) override {}
    void showFileVersion(std::string_view text) override {
        board_.commonText("File version: ", text, true);
    }
    void showDescription(std::string_view text) override {
        board_.commonText("Description: ", text, false);
    }
    // A scan hears every device: which version is whose is for the lanes.
    void showDeviceVersion(std::string_view) override {}
    void enableStart(bool) override {}

private:
    DeviceBoard& board_;
};

// One device's sink. Its reports reach the board, which adds the lane's prefix and its bar. The
// board's mutex guards the progress fields; the device version has a mutex of its own because it
// arrives without the board's lock.
class DeviceBoard::Lane final : public StatusSink {
public:
    Lane(DeviceBoard& board, std::string label, std::string prefix, std::uint32_t total,
         std::uint32_t imageLength)
        : label(std::move(label)), prefix(std::move(prefix)), total(total), board_(board) {
        estimator.setImage(total, imageLength);
    }

    void postLogLine(std::string_view line) override { board_.laneLog(*this, line); }
    void postProgressRange(std::uint32_t upper) override { board_.laneRange(*this, upper); }
    void postProgressPos(std::uint32_t pos) override { board_.laneProgress(*this, pos); }
    // The file's texts are shown once, through common().
    void showFileVersion(std::string_view) override {}
    void showDescription(std::string_view) override {}
    // On the MIDI input thread: a copy, printed with the lane's next report.
    void showDeviceVersion(std::string_view text) override {
        std::lock_guard lock(versionMutex);
        version.assign(text);
        // This is set while versionMutex is held, so a reader that sees it true and then takes the
        // lock finds the new text.
        pending.store(true);
    }
    void enableStart(bool) override {}

    const std::string label;
    const std::string prefix;

    // Under the board's mutex.
    std::uint32_t pos = 0;
    std::uint32_t total = 0;
    bool started = false;
    ProgressEstimator estimator{kMinRateWindow};
    Clock::TimePoint lastProgress{};
    std::string printedVersion;

    std::mutex versionMutex;
    std::string version;
    std::atomic<bool> pending{false};

private:
    DeviceBoard& board_;
};

DeviceBoard::DeviceBoard(std::FILE* out, Clock& clock, Options options)
    : out_(out), clock_(clock), options_(std::move(options)) {
    // Quiet turns bars off whatever the caller asked, so quiet output has log lines only.
    if (options_.quiet) options_.progressBars = false;
    common_ = std::make_unique<Common>(*this);
}

DeviceBoard::~DeviceBoard() = default;

StatusSink& DeviceBoard::common() {
    return *common_;
}

void DeviceBoard::setLanes(const std::vector<std::string>& labels, bool prefix,
                           std::uint32_t totalPackets, std::uint32_t imageLength) {
    std::lock_guard lock(mutex_);
    prefix_ = prefix;
    labelColumns_ = 0;
    for (const auto& label : labels) {
        const std::string shown = terminalText(label);
        // Without a prefix the width stays 0, which makes laneBarText draw bars with no label
        // column.
        if (prefix) labelColumns_ = std::max(labelColumns_, shown.size());
        lanes_.push_back(std::make_unique<Lane>(*this, shown, prefix ? "[" + shown + "] " : "",
                                                totalPackets, imageLength));
    }
    // The width is capped at kLaneLabelColumns; longer labels are cut from the front in
    // laneBarText.
    labelColumns_ = std::min(labelColumns_, kLaneLabelColumns);
}

StatusSink& DeviceBoard::lane(std::size_t index) {
    return *lanes_.at(index);
}

std::string DeviceBoard::fileVersion() const {
    std::lock_guard lock(mutex_);
    return fileVersion_;
}

void DeviceBoard::showVersionBefore(std::size_t index, std::string_view deviceVersion) {
    std::lock_guard lock(mutex_);
    Lane& lane = *lanes_.at(index);
    // This is recorded even when quiet or empty, so printPendingVersion skips a probe reply that
    // repeats the version the scan already saw.
    lane.printedVersion.assign(deviceVersion);
    if (options_.quiet || deviceVersion.empty()) return;
    writeLine(lane.prefix + deviceVersionLine(deviceVersion, fileVersion_));
}

void DeviceBoard::printLine(std::string_view line) {
    std::lock_guard lock(mutex_);
    writeLine(line);
}

void DeviceBoard::printLaneLine(std::size_t index, std::string_view line) {
    std::lock_guard lock(mutex_);
    Lane& lane = *lanes_.at(index);
    // A version waiting on the lane goes out before the lane's line.
    printPendingVersion(lane);
    writeLine(lane.prefix + std::string(line));
}

void DeviceBoard::commonLog(std::string_view line) {
    std::lock_guard lock(mutex_);
    writeLine(terminalText(line));
}

void DeviceBoard::commonText(std::string_view title, std::string_view text, bool fileVersion) {
    std::lock_guard lock(mutex_);
    if (fileVersion) fileVersion_.assign(text);
    if (options_.quiet) return;
    writeLine(std::string(title) + terminalText(text));
}

void DeviceBoard::laneLog(Lane& lane, std::string_view line) {
    std::lock_guard lock(mutex_);
    printPendingVersion(lane);
    writeLine(lane.prefix + terminalText(line));
}

void DeviceBoard::laneRange(Lane& lane, std::uint32_t upper) {
    std::lock_guard lock(mutex_);
    // Only the total changes here; the bar shows the new total at its next redraw.
    lane.total = upper;
}

void DeviceBoard::laneProgress(Lane& lane, std::uint32_t pos) {
    std::lock_guard lock(mutex_);
    printPendingVersion(lane);
    const auto now = clock_.now();
    lane.estimator.sample(now, pos);
    lane.pos = pos;
    lane.lastProgress = now;
    // Nothing is drawn until this lane reports a nonzero position. drawBars still shows lanes that
    // have not started, but without a rate or time left.
    if (pos != 0) lane.started = true;
    if (!options_.progressBars || finished_ || !lane.started) return;
    // Once bars are on screen, progress redraws them at most once per kBarRedrawInterval; the
    // first draw, with barLines_ at 0, always happens. Log lines still redraw them through
    // writeLine.
    if (barLines_ != 0 && lastDraw_ && now - *lastDraw_ < kBarRedrawInterval) return;
    clearBars();
    drawBars();
    std::fflush(out_);
}

void DeviceBoard::tick() {
    std::lock_guard lock(mutex_);
    // Redraws only while bars are shown and some started, unfinished lane has made no progress for
    // kWaitingNoteAfter, so the waiting note appears without a new report.
    if (barLines_ == 0 || finished_) return;
    const auto now = clock_.now();
    const bool waiting = std::any_of(lanes_.begin(), lanes_.end(), [&](const auto& lane) {
        return lane->started && lane->pos < lane->total &&
               now - lane->lastProgress >= kWaitingNoteAfter;
    });
    if (!waiting) return;
    clearBars();
    drawBars();
    std::fflush(out_);
}

void DeviceBoard::finish() {
    std::lock_guard lock(mutex_);
    // Versions flagged after a lane's last report are printed before the bars go.
    for (auto& lane : lanes_) printPendingVersion(*lane);
    clearBars();
    std::fflush(out_);
    // Set after the clear: from now on writeLine prints plain lines and draws no bars.
    finished_ = true;
}

void DeviceBoard::printPendingVersion(Lane& lane) {
    // exchange reads and clears the flag in one step, so a version stored after this sets it again
    // and is printed on a later call.
    if (!lane.pending.exchange(false)) return;
    std::string text;
    {
        std::lock_guard lock(lane.versionMutex);
        text = lane.version;
    }
    // A device answers every Probe; one line per version it reports is enough.
    if (text == lane.printedVersion || options_.quiet) return;
    lane.printedVersion = text;
    writeLine(lane.prefix + deviceVersionLine(text, fileVersion_));
}

void DeviceBoard::writeLine(std::string_view text) {
    // Whether bars were on screen is read before clearBars sets barLines_ to 0; only then are they
    // drawn again below the line.
    const bool redraw = barLines_ != 0;
    clearBars();
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
    if (redraw && !finished_) drawBars();
    std::fflush(out_);
}

void DeviceBoard::clearBars() {
    if (barLines_ == 0) return;
    std::string moves = "\r";
    // From the last bar line: back to column 0, up barLines_ − 1 lines to the first bar, then
    // erase to the end of the screen. With 3 bars this moves up 2 lines.
    if (barLines_ > 1) moves += "\x1b[" + std::to_string(barLines_ - 1) + "A";
    moves += "\x1b[J";
    std::fwrite(moves.data(), 1, moves.size(), out_);
    barLines_ = 0;
}

void DeviceBoard::drawBars() {
    const auto now = clock_.now();
    // When widthNow is set it is asked at every draw, so a resized terminal takes effect at once.
    const unsigned width = options_.widthNow ? options_.widthNow() : options_.width;
    std::string text;
    for (std::size_t k = 0; k < lanes_.size(); ++k) {
        const Lane& lane = *lanes_[k];
        const ProgressEstimate estimate = lane.estimator.estimate();
        const bool waiting =
            lane.started && lane.pos < lane.total && now - lane.lastProgress >= kWaitingNoteAfter;
        // No newline follows the last bar, so the cursor stays on it, which is what the upward
        // move in clearBars counts on.
        if (k != 0) text += '\n';
        text += kClearLine;
        text += laneBarText(prefix_ ? lane.label : std::string_view{}, labelColumns_, lane.pos,
                            lane.total, lane.started ? estimate.bytesPerSecond : std::nullopt,
                            lane.started ? estimate.timeLeft : std::nullopt, width,
                            waiting ? kWaitingNote : std::string_view{});
    }
    std::fwrite(text.data(), 1, text.size(), out_);
    barLines_ = static_cast<unsigned>(lanes_.size());
    lastDraw_ = now;
}

std::string DeviceBoard::laneBarText(std::string_view label, std::size_t labelColumns,
                                     std::uint32_t pos, std::uint32_t total,
                                     std::optional<double> bytesPerSecond,
                                     std::optional<Clock::Duration> left, unsigned width,
                                     std::string_view note) {
    // With no label column the bar takes the whole width.
    if (labelColumns == 0)
        return TerminalStatus::barText(pos, total, bytesPerSecond, left, width, note);
    std::string shown(label);
    // A longer label keeps its end, with kCutMark in front: a 30-character label in 24 columns
    // becomes "~" plus its last 23 characters.
    if (shown.size() > labelColumns)
        shown =
            std::string(kCutMark) + shown.substr(shown.size() - (labelColumns - kCutMark.size()));
    shown.resize(labelColumns, ' ');
    // One column goes to the space after the label; a width no larger than labelColumns + 1 leaves
    // 0 for the bar.
    const unsigned rest =
        width > labelColumns + 1 ? static_cast<unsigned>(width - labelColumns - 1) : 0;
    const std::string bar = TerminalStatus::barText(pos, total, bytesPerSecond, left, rest, note);
    const std::string line = shown + " " + bar;
    // Never wider than the terminal, so that the cursor never wraps.
    const std::size_t usable = width > 1 ? width - 1 : 0;
    // With a width of 80 the line is cut to 79 characters; a width of 0 or 1 gives an empty line.
    return line.substr(0, usable);
}

}  // namespace vantrel::cli
