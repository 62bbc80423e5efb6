/*
 * Tests drive TerminalStatus, which writes log lines, version lines and a progress bar to a FILE,
 * on a VirtualClock so that redraw throttling, throughput and time left come out exactly. Screen
 * reads back what was written, and it finds bar draws by the clear sequence followed by "[". The
 * options are given as {bar on, quiet, width, column source}; a column source, when given,
 * overrides the width. A second group checks summaryLine, which turns a RunSummary into one line
 * that must fit kSummaryColumns.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "engine/run_summary.h"
#include "cli/terminal_status.h"
#include "engine/virtual_clock.h"

namespace vantrel::cli {
namespace {

using namespace std::chrono_literals;

// Carriage return, then the ANSI erase-to-end-of-line code. Each bar draw starts with it, and so
// does the line that wipes the bar before a log line.
constexpr std::string_view kClear = "\r\x1b[K";

// What the program wrote, read back from a temporary file.
class Screen {
public:
    Screen() : file_(std::tmpfile()) {}
    ~Screen() { std::fclose(file_); }
    std::FILE* file() { return file_; }
    // Seeking back to the end after reading lets later writes by TerminalStatus append instead of
    // overwriting what was read.
    std::string text() {
        std::fflush(file_);
        std::string out;
        std::rewind(file_);
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
        std::fseek(file_, 0, SEEK_END);
        return out;
    }
    // A clear that precedes a log line is not followed by "[", so only bar draws are counted.
    std::size_t barDraws() {
        const std::string t = text();
        const std::string draw = std::string(kClear) + "[";
        std::size_t count = 0;
        for (auto p = t.find(draw); p != std::string::npos; p = t.find(draw, p + 1)) ++count;
        return count;
    }
    // The bar as last drawn: what follows the last clear.
    std::string lastBar() {
        const std::string t = text();
        const auto at = t.rfind(kClear);
        // When nothing has been cleared yet there is no bar, and an empty string is returned.
        return at == std::string::npos ? std::string() : t.substr(at + kClear.size());
    }

private:
    std::FILE* file_;
};

TerminalStatus::Options bar(unsigned width = 80) {
    return {true, false, width, {}};
}

TEST(TerminalStatus, WithoutATerminalWritesPlainLinesOnly) {
    Screen screen;
    VirtualClock clock;
    TerminalStatus status(screen.file(), clock, {false, false, 80, {}});
    status.showFileVersion("V1.00");
    status.showDescription("ABCDE,V1.00,Firmware,no init");
    status.postProgressRange(10);
    status.postLogLine("Finding MIDI device...");
    status.postProgressPos(3);
    status.postLogLine("Flash writing");
    status.finish();
    EXPECT_EQ(screen.text(),
              "File version: V1.00\nDescription: ABCDE,V1.00,Firmware,no init\n"
              "Finding MIDI device...\nFlash writing\n");
}

TEST(TerminalStatus, LogLineClearsTheBarAndRedrawsItBelow) {
    Screen screen;
    VirtualClock clock;
    TerminalStatus status(screen.file(), clock, bar());
    status.postProgressRange(10);
    status.postProgressPos(0);
    // A position of 0 has sent nothing, so no bar is drawn yet.
    EXPECT_EQ(screen.barDraws(), 0u) << "no bar before the first packet";
    status.postProgressPos(5);
    status.postLogLine("Update Complete!");
    const std::string t = screen.text();
    const auto line = t.find(std::string(kClear) + "Update Complete!\n");
    ASSERT_NE(line, std::string::npos) << t;
    EXPECT_NE(t.find(std::string(kClear) + "[", line), std::string::npos)
        << "the bar comes back after the line";
    // Position 5 of a range of 10 shows as " 5/10  50%".
    EXPECT_NE(t.find(" 5/10  50%"), std::string::npos) << t;

    status.finish();
    // finish() ends by clearing the bar line, so nothing is left drawn.
    EXPECT_EQ(screen.text().substr(screen.text().size() - kClear.size()), kClear);
    status.postLogLine("The End!");
    EXPECT_EQ(screen.text().substr(screen.text().size() - 9), "The End!\n")
        << "no bar after finish";
}

TEST(TerminalStatus, RedrawsAtMostOncePerInterval) {
    Screen screen;
    VirtualClock clock;
    TerminalStatus status(screen.file(), clock, bar());
    status.postProgressRange(1000);
    for (std::uint32_t pos = 1; pos <= 500; ++pos) status.postProgressPos(pos);
    // All 500 positions come at the same virtual instant, so only the first is drawn. One
    // microsecond short of kBarRedrawInterval is still throttled; the full interval allows the
    // second draw.
    EXPECT_EQ(screen.barDraws(), 1u);
    clock.advance(kBarRedrawInterval - 1us);
    status.postProgressPos(501);
    EXPECT_EQ(screen.barDraws(), 1u);
    clock.advance(1us);
    status.postProgressPos(502);
    EXPECT_EQ(screen.barDraws(), 2u);
}

TEST(TerminalStatus, ThroughputAndTimeLeftCountImageBytesFromTheFirstPacket) {
    Screen screen;
    VirtualClock clock;
    TerminalStatus status(screen.file(), clock, bar(120));
    // 21 packets of 28 bytes. Timing starts at packet 1, so at packet 11 one second later there
    // are 10 × 28 = 280 B/s, and the 10 packets left (280 bytes) give 1.0 s. 11/21 is 52.4%, shown
    // as 52%.
    status.setImageLength(21 * 28);
    status.postProgressRange(21);
    status.postProgressPos(1);
    clock.advance(1s);
    status.postProgressPos(11);  // 10 packets of 28 bytes in one second
    const std::string t = screen.text();
    EXPECT_NE(t.find(" 11/21  52% 280 B/s 1.0 s left"), std::string::npos) << t;
}

TEST(TerminalStatus, DeviceVersionFromTheInputThreadIsPrintedOnceBeforeTheNextLine) {
    Screen screen;
    VirtualClock clock;
    TerminalStatus status(screen.file(), clock, {false, false, 80, {}});
    std::thread input([&] {
        status.showDeviceVersion("1.01");
        status.showDeviceVersion("1.01");
    });
    input.join();
    // The versions are only stored here. The next postLogLine on this thread prints "1.01" once, a
    // repeat of the same version is not printed, and finish() writes the changed "2.00".
    EXPECT_EQ(screen.text(), "") << "the input thread never writes";
    status.postLogLine("Success to find midi in out device!");
    status.showDeviceVersion("1.01");
    status.postLogLine("Flash writing");
    status.showDeviceVersion("2.00");
    status.finish();
    EXPECT_EQ(screen.text(),
              "Device firmware version: 1.01\nSuccess to find midi in out device!\n"
              "Flash writing\nDevice firmware version: 2.00\n");
    EXPECT_EQ(status.deviceVersion(), "2.00");
}

TEST(TerminalStatus, QuietKeepsOnlyLogLines) {
    Screen screen;
    VirtualClock clock;
    TerminalStatus status(screen.file(), clock, {true, true, 80, {}});
    status.showFileVersion("V1.00");
    status.showDeviceVersion("1.01");
    status.postProgressRange(4);
    status.postProgressPos(2);
    status.postLogLine("The End!");
    // Quiet drops the version lines and the bar, so only log lines remain.
    EXPECT_EQ(screen.text(), "The End!\n");
}

TEST(BarText, FitsTheWidthAndShowsTheFigures) {
    struct Case {
        const char* what;
        std::uint32_t pos, total;
        unsigned width;
        std::string expected;
    };
    // Each expected string is width − 1 long. At width 30, "[########---------]" is 19 characters
    // and " 5/10  50%" is 10. With no range the bar stays empty at 0%. At width 8 there is no room
    // for a bar, so the figures are cut to 7 characters.
    const std::vector<Case> cases = {
        {"half way", 5, 10, 30, "[########---------] 5/10  50%"},
        {"done", 10, 10, 30, "[################] 10/10 100%"},
        {"no range yet", 3, 0, 30, "[------------------] 3/0   0%"},
        {"too narrow for a bar: figures only, cut", 5, 10, 8, " 5/10  "},
    };
    for (const auto& c : cases) {
        const auto text =
            TerminalStatus::barText(c.pos, c.total, std::nullopt, std::nullopt, c.width);
        EXPECT_EQ(text, c.expected) << c.what;
        EXPECT_LT(text.size(), c.width) << c.what << ": the cursor must not wrap";
    }
    // At width 80 all figures fit in 79 characters. The rate 37735.4 is shown rounded, and 1 of
    // 2341 rounds to 0%.
    const auto full = TerminalStatus::barText(1, 2341, 37735.4, 2s, 80);
    EXPECT_EQ(full.size(), 79u);
    EXPECT_NE(full.find(" 1/2341   0% 37735 B/s 2.0 s left"), std::string::npos) << full;
}

}  // namespace
}  // namespace vantrel::cli

namespace vantrel::cli {
namespace {

TEST(TerminalStatus, BarFollowsTheTerminalWidthAndNotesAQuietDevice) {
    Screen screen;
    VirtualClock clock;
    unsigned columns = 100;
    // The column callback is used instead of the fixed 80, and the bar takes the column count less
    // one.
    TerminalStatus status(screen.file(), clock, {true, false, 80, [&columns] { return columns; }});
    status.postProgressRange(100);
    status.postProgressPos(1);
    EXPECT_EQ(screen.lastBar().size(), 99u) << "the whole width less one column";

    columns = 40;  // the terminal was made narrower
    // A full interval passes, so the redraw at the new width is not throttled.
    clock.advance(kBarRedrawInterval);
    status.postProgressPos(2);
    EXPECT_EQ(screen.lastBar().size(), 39u);

    // tick() adds the waiting note only once kWaitingNoteAfter has passed without a new position,
    // and the next position removes it.
    clock.advance(kWaitingNoteAfter - 1us);
    status.tick();
    EXPECT_EQ(screen.lastBar().find("waiting"), std::string::npos) << "not yet";
    clock.advance(1us);
    status.tick();
    EXPECT_NE(screen.lastBar().find("waiting for the device"), std::string::npos)
        << screen.lastBar();
    status.postProgressPos(3);
    EXPECT_EQ(screen.lastBar().find("waiting"), std::string::npos) << "a request clears it";
}

TEST(Summary, FitsEightyColumnsAndCountsTheShortLastPacket) {
    using namespace std::chrono_literals;
    const struct {
        const char* what;
        RunSummary run;
        std::string expected;
    } cases[] = {
        {"a complete run of 30 bytes: two packets, the last of 2 bytes",
         {RunOutcome::Updated, 2, 2, 30, 0, 4100ms, 2s},
         "Updated: 30 bytes in 2 packets, 0 resends, 4.1 s, 15 B/s"},
        {"a stall counts only what was sent",
         {RunOutcome::Stalled, 20, 2341, 65536, 3, 32s, 30s},
         "Stalled: 560 of 65536 bytes, packet 20 of 2341, 3 resends, 32.0 s, 19 B/s"},
        {"nothing written: no rate",
         {RunOutcome::NoDevice, 0, 2341, 65536, 0, 10s, std::nullopt},
         "No device: 0 of 65536 bytes, packet 0 of 2341, 0 resends, 10.0 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(summaryLine(c.run), c.expected);
    }
    // Every field at a large extreme; the line must still fit within kSummaryColumns.
    const RunSummary largest{
        RunOutcome::NotStarted, 2097150, 2097151, 58720228, 4294967295u, 99999h, 99998h};
    EXPECT_LE(summaryLine(largest).size(), kSummaryColumns) << summaryLine(largest);
}

}  // namespace
}  // namespace vantrel::cli
