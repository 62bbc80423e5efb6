/*
 * Google Tests of DialogPresenter through the fixture's Rig. Each test builds a fresh presenter
 * over FakeView and the in-memory Environment, then opens firmware files written to a folder of
 * its own. Runs are driven with runOnce or drainUntil, and reports reach the view only when the
 * presenter drains. The worker runs on the GatedClock's virtual time, so holding the gate freezes
 * a run at its next pause while the test clicks Cancel, loads or closes. Further tests cover
 * DialogStatus, the report channel, with a counting waker and a recording display, and the
 * code-page conversions.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "app/code_page.h"
#include "engine/upgrade.h"
#include "tests/app/presenter_fixture.h"

// The dialog's logic on its own, through a fake view: what both windows show
// and when, with the worker's runs on virtual time against a simulated device.

namespace vantrel::presenter_test {
namespace {

// The three closing lines of a completed update, which come just before the run's figures line.
const std::vector<std::string> kCompletedEnd{"Update Complete!",
                                             "Please turn off the power and restart!", "The End!"};

// Turns a path into the UTF-8 text the log holds for it, so comparisons also hold for folders with
// non-ASCII names.
std::string pathText(const std::filesystem::path& p) {
    const auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

TEST(PresenterTest, StartsWithOneLineNoWorkerAndOnlyOpenFileEnabled) {
    Rig rig("start");
    const auto& v = rig.view;
    ASSERT_EQ(v.log.size(), 1u);
    EXPECT_EQ(v.log[0].text, "Please Open a bin file.");
    EXPECT_FALSE(v.log[0].selected);
    EXPECT_TRUE(v.openEnabled);
    EXPECT_FALSE(v.startEnabled);
    EXPECT_FALSE(v.cancelEnabled);
    EXPECT_EQ(v.progress.max, 100u);
    EXPECT_EQ(v.progress.pos, 0u);
    EXPECT_EQ(v.progress.text, "");
    // No worker exists until a file is opened.
    EXPECT_EQ(rig.presenter->worker(), nullptr);

    // A cancelled file dialog changes nothing and makes no worker.
    rig.presenter->openFileClicked();
    EXPECT_EQ(v.folders.size(), 1u);
    // With no file opened yet, the dialog is offered an empty folder.
    EXPECT_TRUE(v.folders[0].empty());
    EXPECT_EQ(rig.presenter->worker(), nullptr);
    EXPECT_EQ(v.log.size(), 1u);
    EXPECT_TRUE(v.boxes.empty());
    EXPECT_FALSE(v.startEnabled);
}

// A body size and the packet count the presenter must derive from it, at 28 bytes to a packet.
struct LoadCase {
    const char* what;
    std::size_t bodySize;
    std::uint32_t packets;
};

class AcceptedLoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(AcceptedLoadTest, ShowsTheFileAndEnablesStartAfterThePause) {
    const LoadCase c = GetParam();
    Rig rig("load");
    const auto file = rig.firmware("a.bin", c.bodySize);
    auto before = rig.env.virtualClock.now();
    rig.open(file);
    // Choosing a file advances the worker's virtual clock by exactly kFileChosenPause.
    EXPECT_EQ(rig.env.virtualClock.now() - before, Clock::Duration(kFileChosenPause));
    CRunUpgrade* worker = rig.presenter->worker();
    ASSERT_NE(worker, nullptr);
    // The loader leaves the worker thread running once the load is done.
    EXPECT_TRUE(worker->isRunning());

    const auto& v = rig.view;
    EXPECT_EQ(v.boxes, std::vector<std::string>{"Open File: File Loaded OK!"});
    const auto lines = v.lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"File Loaded OK and file path:", pathText(file),
                                        "Please click 'Start' button."}));
    // These lines are appended with select false, so selectedRow keeps its initial -1.
    EXPECT_EQ(v.selectedRow, -1) << "the window's own lines move no selection";
    EXPECT_EQ(v.progress.max, c.packets);
    EXPECT_EQ(v.progress.pos, 0u);
    EXPECT_EQ(v.progress.text, "0 / " + std::to_string(c.packets) + " packets");
    EXPECT_TRUE(v.startEnabled);
    // The file's version characters "123" show as V1.23.
    EXPECT_EQ(v.fileVersion, "V1.23");
    EXPECT_EQ(v.description, "ABCDE,V1.23,Firmware,no init");

    // A second file reuses the worker, pauses again, and the next file
    // dialog starts in the folder the last file came from.
    before = rig.env.virtualClock.now();
    rig.open(rig.firmware("b.bin", 28));
    EXPECT_EQ(rig.env.virtualClock.now() - before, Clock::Duration(kFileChosenPause));
    EXPECT_EQ(rig.presenter->worker(), worker);
    EXPECT_EQ(v.progress.max, 1u);
    // folders.back() is the second dialog's start folder: the directory of the first file.
    EXPECT_EQ(v.folders.back(), file.parent_path());
}

// Packets are the body size divided by 28 and rounded up. 29 bytes make one full packet and one
// short one. 65,536 packets check that the count is not cut to 16 bits.
INSTANTIATE_TEST_SUITE_P(Sizes, AcceptedLoadTest,
                         ::testing::Values(LoadCase{"one byte, one packet", 1, 1},
                                           LoadCase{"29 bytes: a short last packet", 29, 2},
                                           LoadCase{"2,341 packets", 2341 * 28, 2341},
                                           LoadCase{"65,536 packets: past the 16-bit range",
                                                    65536 * 28, 65536}));

// After a file that is refused or cannot be read, nothing on screen still
// describes the image it dropped, and nothing can start.
class BadFileTest : public ::testing::TestWithParam<const char*> {};

TEST_P(BadFileTest, AfterAnAcceptedOneForgetsIt) {
    const std::string kind = GetParam();
    Rig rig("bad");
    rig.open(rig.firmware("good.bin", 100));
    // A position is posted first so the test can see the bad file reset it to 0.
    rig.presenter->status().postProgressPos(2);
    rig.presenter->drain();
    EXPECT_EQ(rig.view.progress.pos, 2u);
    // Clears the good file's box so that only the bad file's box is counted.
    rig.view.boxes.clear();
    const std::size_t before = rig.view.log.size();

    // For "missing" nothing is created, so the path does not exist.
    auto bad = rig.dir / "bad.bin";
    if (kind == "refused") {
        const std::string text = "this is not a firmware image at all";
        writeBytes(bad, std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    if (kind == "folder") std::filesystem::create_directory(bad);
    const auto started = rig.env.virtualClock.now();
    // Text without the firmware layout is refused; a missing path or a folder is unreadable.
    EXPECT_EQ(rig.presenter->loadFile(bad),
              kind == "refused" ? LoadOutcome::Refused : LoadOutcome::Unreadable);
    rig.presenter->drain();

    const auto& v = rig.view;
    EXPECT_FALSE(v.startEnabled);
    EXPECT_EQ(rig.presenter->loadedImage(), nullptr);
    EXPECT_EQ(v.fileVersion, "");
    EXPECT_EQ(v.description, "");
    EXPECT_EQ(v.progress.max, 100u);
    EXPECT_EQ(v.progress.pos, 0u);
    EXPECT_EQ(v.progress.text, "");
    EXPECT_EQ(v.rate, "");
    ASSERT_EQ(v.boxes.size(), 1u);
    const auto added = std::vector<FakeView::Line>(v.log.begin() + before, v.log.end());
    // Every line the loader posted paused 1 ms on the same clock.
    EXPECT_EQ(rig.env.virtualClock.now() - started,
              Clock::Duration(kFileChosenPause) + added.size() * kLogLinePause);
    // For an unreadable file no lines are added, so the clock moves by the file pause alone.
    if (kind == "refused") {
        EXPECT_EQ(v.boxes[0], "Open File: File can not be accepted!");
        ASSERT_FALSE(added.empty());
        EXPECT_EQ(added[0].text, "Open Error!");
        // The refusal's last line is posted selected, so the selection moves to it.
        EXPECT_TRUE(added.back().selected);
    } else {
        EXPECT_EQ(v.boxes[0].rfind("error Open File: ", 0), 0u) << v.boxes[0];
        EXPECT_NE(v.boxes[0].find(pathText(bad)), std::string::npos) << v.boxes[0];
        // An unreadable file gives only the error box, which names the path, and no log lines.
        EXPECT_TRUE(added.empty());
    }
    EXPECT_FALSE(rig.presenter->startUpgrade());
    EXPECT_FALSE(rig.presenter->runInProgress());
}

INSTANTIATE_TEST_SUITE_P(Kinds, BadFileTest, ::testing::Values("refused", "missing", "folder"));

TEST(PresenterTest, AFileRefusedForItsEmptyBodyKeepsItsOwnTexts) {
    Rig rig("empty");
    rig.open(rig.firmware("good.bin", 100));
    // An empty body behind a valid trailer is read far enough to show its version and description,
    // yet Start stays off and the progress returns to its idle range of 100.
    rig.open(rig.firmware("empty.bin", 0, "456"));
    EXPECT_FALSE(rig.view.startEnabled);
    EXPECT_EQ(rig.view.fileVersion, "V4.56");
    EXPECT_EQ(rig.view.description, "ABCDE,V4.56,Firmware,no init");
    EXPECT_EQ(rig.view.progress.max, 100u);
    EXPECT_EQ(rig.view.progress.text, "");
}

TEST(PresenterTest, VerifyAfterTheUpdateSaysWhatTheRestartedDeviceRuns) {
    struct Case {
        const char* what;
        std::optional<std::uint32_t> restartVersion;
        const char* line;
    };
    const Case cases[] = {
        {"it runs the file's version", 123u, "Verified: device now reports 1.23 (file V1.23)"},
        {"it still runs its old one", std::nullopt,
         "ERROR:: Version mismatch: device now reports 1.01, not the file's V1.23"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig("verify");
        // The simulated device restarts 2 s of virtual time after the update. It then reports
        // restartVersion, or 1.01 when none is set.
        rig.env.device->restartAfter = std::chrono::seconds(2);
        rig.env.device->restartVersion = c.restartVersion;
        rig.presenter->setVerifyAfterUpdate(true);
        rig.open(rig.firmware("verify.bin", 100));
        ASSERT_EQ(rig.runOnce(), static_cast<int>(RunOutcome::Updated));
        const auto lines = rig.view.lines();
        const auto summary = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.rfind("Updated: ", 0) == 0;
        });
        const auto verdict = std::find(lines.begin(), lines.end(), std::string(c.line));
        ASSERT_NE(verdict, lines.end()) << testing::PrintToString(lines);
        // The run's own end and its figures first, then the check.
        EXPECT_LT(summary, verdict);
        // The verdict is the last line logged, after the run's summary.
        EXPECT_EQ(lines.back(), c.line);
        EXPECT_TRUE(rig.view.startEnabled);
        EXPECT_FALSE(rig.view.cancelEnabled);
    }
}

TEST(PresenterTest, APickedOutputWritesItsDeviceAmongTwelve) {
    Rig rig("pinned");
    // Eleven other pairs plus the device's own "sim" make twelve outputs, with the others listed
    // first.
    rig.env.otherPairs = 11;
    const auto body = patternBody(100);
    writeFirmware(rig.dir / "pinned.bin", body);
    rig.open(rig.dir / "pinned.bin");
    // Probes the others answered in the plain run, which probes every output.
    std::uint32_t probedBefore = 0;
    // Counts the other devices that accepted a packet or answered more probes than the plain run
    // left them with.
    const auto writtenOthers = [&rig, &probedBefore] {
        unsigned n = 0;
        for (const DeviceModel* d : rig.env.otherDevices)
            n += d->stats().packetsAccepted > 0 || d->stats().probesAnswered > probedBefore;
        return n;
    };

    // Twelve devices: a plain run stops at the too-many lines and writes nothing.
    ASSERT_EQ(rig.runOnce(), static_cast<int>(RunOutcome::DeviceFatal));
    EXPECT_TRUE(rig.logged("Too many MIDI devices, please remove some and restart program"));
    EXPECT_TRUE(rig.logged(kTooManyPortsWayOut));
    EXPECT_EQ(rig.env.lastDevice->stats().packetsAccepted, 0u);
    EXPECT_EQ(writtenOthers(), 0u);
    // The highest probe count after the plain run becomes writtenOthers' baseline, so later probes
    // of any other device would show.
    for (const DeviceModel* d : rig.env.otherDevices)
        probedBefore = std::max(probedBefore, d->stats().probesAnswered);

    const auto outputs = rig.presenter->outputsToPick();
    ASSERT_EQ(outputs.size(), 12u);
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), "sim"), outputs.end());

    struct Case {
        const char* picked;
        int outcome;
        const char* line;  // logged; none for a write
    };
    // A name no output has, a name that fits all eleven others, and the device's name in upper
    // case; only the last picks one output and writes it.
    const Case cases[] = {
        {"nosuch", static_cast<int>(RunOutcome::NoDevice), "ERROR:: no MIDI output 'nosuch' is here"},
        {"other", static_cast<int>(RunOutcome::NoDevice),
         "ERROR:: MIDI output 'other' could be any of 'other 1', 'other 2', 'other 3', "
         "'other 4', 'other 5', 'other 6', 'other 7', 'other 8', 'other 9', 'other 10', "
         "'other 11'"},
        {"SIM", static_cast<int>(RunOutcome::Updated), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.picked);
        rig.presenter->setPinnedOutput(c.picked);
        ASSERT_EQ(rig.runOnce(), c.outcome);
        if (c.line) {
            EXPECT_TRUE(rig.logged(c.line)) << testing::PrintToString(rig.view.lines());
        }
        EXPECT_TRUE(rig.view.startEnabled);
        EXPECT_TRUE(rig.view.openEnabled);
    }
    ASSERT_NE(rig.env.lastDevice, nullptr);
    EXPECT_TRUE(rig.env.lastDevice->stats().complete);
    // The device holds the whole body, written by the SIM run alone.
    EXPECT_EQ(rig.env.lastDevice->image(), body);
    // No other device was written, nor so much as probed.
    EXPECT_EQ(writtenOthers(), 0u);
}

TEST(PresenterTest, AWholeRunWritesTheDeviceAndTwoRunsShareOneBackend) {
    Rig rig("run");
    const auto body = patternBody(100);
    writeFirmware(rig.dir / "run.bin", body);
    rig.open(rig.dir / "run.bin");

    // Two runs on one opened file; apisAsked at the end shows that both used the backend made
    // once.
    for (int run = 1; run <= 2; ++run) {
        // Cleared per run, so each run's enable order and version texts are checked on their own.
        rig.view.enables.clear();
        rig.view.deviceVersions.clear();
        const std::size_t before = rig.view.log.size();
        ASSERT_EQ(rig.runOnce(), static_cast<int>(RunOutcome::Updated)) << "run " << run;
        const auto& v = rig.view;
        // The click disables at once; the run disables again and enables at its end.
        ASSERT_GE(v.enables.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(v.enables.begin(), v.enables.begin() + 3),
                  (std::vector<std::string>{"start off", "open off", "cancel on"}));
        EXPECT_EQ(v.enables.back(), "cancel off");
        const auto lines = v.lines();
        // The first line each run logs.
        EXPECT_EQ(lines[before], "Finding MIDI device...");
        // The prescribed end, then the run's figures on a line of their own.
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end() - 1), kCompletedEnd);
        // 100 bytes at 28 to a packet make 4 packets; only the start of this line is compared.
        EXPECT_EQ(lines.back().rfind("Updated: 100 bytes in 4 packets, 0 resends, ", 0), 0u)
            << lines.back();
        EXPECT_EQ(v.selectedRow, static_cast<int>(v.log.size()) - 1);
        EXPECT_EQ(v.progress.max, 4u);
        EXPECT_EQ(v.progress.pos, 4u);
        EXPECT_EQ(v.progress.text, "4 / 4 packets");
        // The rate text is empty once the run has ended.
        EXPECT_EQ(v.rate, "");
        EXPECT_TRUE(v.startEnabled);
        EXPECT_TRUE(v.openEnabled);
        EXPECT_FALSE(v.cancelEnabled);
        // The box is emptied at Start, so the second run's version is its own.
        ASSERT_FALSE(v.deviceVersions.empty());
        EXPECT_EQ(v.deviceVersions.front(), "");
        EXPECT_EQ(v.deviceVersion, "1.01");
        ASSERT_NE(rig.env.lastDevice, nullptr);
        EXPECT_TRUE(rig.env.lastDevice->stats().complete);
        EXPECT_EQ(rig.env.lastDevice->image(), body);
    }
    // The default API was asked for only once across both runs.
    EXPECT_EQ(rig.env.apisAsked, std::vector<std::string>{"auto"});
}

TEST(PresenterTest, AMidiApiThatCannotStartEndsTheRequestAndTheNextApiIsUsed) {
    Rig rig("api");
    rig.open(rig.firmware("good.bin", 100));
    // makeBackend throws for alsa, as for an API that is not built in.
    rig.env.failingApis.insert("alsa");
    rig.presenter->setMidiApi("alsa");
    // The failed request still ends through runEnded, with -1 rather than a RunOutcome, and its
    // reason is logged.
    EXPECT_EQ(rig.runOnce(), -1);
    EXPECT_EQ(rig.view.lines().back(), "MIDI API \"alsa\" cannot be used: not compiled in");
    EXPECT_TRUE(rig.view.startEnabled);
    EXPECT_TRUE(rig.view.openEnabled);

    rig.presenter->setMidiApi("auto");
    EXPECT_EQ(rig.runOnce(), static_cast<int>(RunOutcome::Updated));
    // The failing API was asked once; switching back to auto then makes a working backend.
    EXPECT_EQ(rig.env.apisAsked, (std::vector<std::string>{"alsa", "auto"}));
}

TEST(PresenterTest, DuringARunNothingLoadsOrStartsAndCancelEndsIt) {
    Rig rig("cancel");
    rig.open(rig.firmware("good.bin", 100));
    const auto other = rig.firmware("other.bin", 56);
    // Holding the gate stops the worker at its next pause, so the run stays in progress while the
    // test acts.
    rig.env.gate.hold();
    ASSERT_TRUE(rig.presenter->startUpgrade());
    // Waits until the run has visibly begun before trying the blocked actions.
    ASSERT_TRUE(rig.drainUntil([&] { return rig.logged("Finding MIDI device..."); }));

    EXPECT_EQ(rig.presenter->loadFile(other), LoadOutcome::NotNow);
    // A dropped file is not taken during a run either.
    EXPECT_FALSE(rig.presenter->droppedFile({other}));
    rig.presenter->openFileClicked();
    EXPECT_TRUE(rig.view.folders.size() == 1u) << "no file dialog during a run";
    // The loaded file's 4-packet range is kept, untouched by the refused load.
    EXPECT_EQ(rig.view.progress.max, 4u);
    EXPECT_FALSE(rig.presenter->startUpgrade());

    const std::size_t ended = rig.view.outcomes.size();
    // The gate is still held here; the run can end because a wake of the GatedClock also releases
    // the gate.
    rig.presenter->cancelClicked();
    ASSERT_TRUE(rig.drainUntil([&] { return rig.view.outcomes.size() > ended; }));
    EXPECT_EQ(rig.view.outcomes.back(), static_cast<int>(RunOutcome::Cancelled));
    EXPECT_TRUE(rig.logged("Upgrade cancelled."));
    EXPECT_TRUE(rig.view.startEnabled);
    EXPECT_TRUE(rig.view.openEnabled);
    EXPECT_FALSE(rig.view.cancelEnabled);

    // A cancel that comes after its run has ended must not reach the next one.
    rig.presenter->worker()->requestCancel();
    EXPECT_EQ(rig.runOnce(), static_cast<int>(RunOutcome::Updated));
}

TEST(PresenterTest, ClosingDuringARunAsksAndAYesStopsTheWorkerAndTheReports) {
    Rig rig("close");
    rig.open(rig.firmware("good.bin", 100));
    rig.env.gate.hold();
    ASSERT_TRUE(rig.presenter->startUpgrade());
    ASSERT_TRUE(rig.drainUntil([&] { return rig.logged("Finding MIDI device..."); }));

    rig.view.answer = false;
    // A No keeps both the window and the run.
    EXPECT_FALSE(rig.presenter->close());
    EXPECT_EQ(rig.view.questions,
              std::vector<std::string>{
                  "Vantrel: An upgrade is in progress. Closing now leaves the device waiting for "
                  "data and it may need to be restarted. Close anyway?"});
    EXPECT_TRUE(rig.presenter->worker()->isRunning());

    rig.view.answer = true;
    EXPECT_TRUE(rig.presenter->close());
    // A Yes stops the worker before close returns.
    EXPECT_TRUE(rig.presenter->worker()->isFinished());
    EXPECT_FALSE(rig.presenter->workerAbandoned());
    const std::size_t count = rig.view.log.size();
    // Once the window has closed, reports posted afterwards never reach the view.
    rig.presenter->status().postLogLine("late");
    rig.presenter->drain();
    EXPECT_EQ(rig.view.log.size(), count);
}

// The run ends while the user is still being asked whether to close: the
// question goes, and the window stays to show how the run ended.
TEST(PresenterTest, TheCloseQuestionGoesWhenTheRunEnds) {
    Rig rig("question");
    rig.open(rig.firmware("good.bin", 100));
    rig.env.gate.hold();
    ASSERT_TRUE(rig.presenter->startUpgrade());
    ASSERT_TRUE(rig.drainUntil([&] { return rig.logged("Finding MIDI device..."); }));
    rig.view.answer = true;
    // Runs inside ask: freeing the gate lets the run finish while the question is open, and
    // draining its reports makes the presenter dismiss the question.
    rig.view.whileAsked = [&] {
        rig.env.gate.release();
        EXPECT_TRUE(rig.drainUntil([&] { return !rig.view.outcomes.empty(); }));
    };
    // close returns false even though answer is true, because the dismissal makes FakeView::ask
    // return false.
    EXPECT_FALSE(rig.presenter->close());
    EXPECT_EQ(rig.view.dismissals, 1);
    EXPECT_FALSE(rig.presenter->closed());
    EXPECT_TRUE(rig.logged("Update Complete!"));
    EXPECT_TRUE(rig.view.startEnabled);
}

TEST(PresenterTest, ClosingWithNoRunAsksNothing) {
    Rig rig("idle");
    rig.open(rig.firmware("good.bin", 100));
    // With no run in progress, close asks nothing and ends the idle worker.
    EXPECT_TRUE(rig.presenter->close());
    EXPECT_TRUE(rig.view.questions.empty());
    EXPECT_TRUE(rig.presenter->worker()->isFinished());
    // Once closed, the presenter refuses loads.
    EXPECT_EQ(rig.presenter->loadFile(rig.dir / "good.bin"), LoadOutcome::NotNow);
}

TEST(PresenterTest, OnlyOneBinFileIsTakenFromADrop) {
    Rig rig("drop");
    using Files = std::vector<std::filesystem::path>;
    const struct {
        const char* what;
        Files files;
        bool taken;
    } cases[] = {
        {"one .bin file", {"/x/fw.bin"}, true},
        {"upper-case suffix", {"/x/FW.BIN"}, true},
        {"a text file", {"/x/notes.txt"}, false},
        {"no suffix", {"/x/bin"}, false},
        {"two .bin files", {"/x/a.bin", "/x/b.bin"}, false},
        {"nothing", {}, false},
    };
    // Only a drop of exactly one path with a .bin suffix, in either case, is taken; two .bin files
    // are refused as much as none.
    for (const auto& c : cases)
        EXPECT_EQ(rig.presenter->droppedFile(c.files).has_value(), c.taken) << c.what;
}

TEST(PresenterTest, SystemCommandsOpenTheAboutBoxByTheirHighBits) {
    Rig rig("about");
    const struct {
        unsigned command;
        bool opens;
    } cases[] = {{0x0010, true}, {0x001F, true}, {0x0020, false}, {0xF060, false}, {0, false}};
    int expected = 0;
    // 0x0010 and 0x001F fall together and open the box, while 0x0020, 0xF060 and 0 do not.
    for (const auto& c : cases) {
        EXPECT_EQ(rig.presenter->onSysCommand(c.command), c.opens) << c.command;
        // A bool adds as 0 or 1, so expected counts the boxes opened so far.
        expected += c.opens;
        EXPECT_EQ(rig.view.abouts, expected) << c.command;
    }
}

// Positions timed as they arrive: 100 ms apart on the display clock.
TEST(PresenterTest, RateAndTimeLeftFollowThePositions) {
    Rig rig("rate");
    // Ten packets, the last with 8 bytes.
    rig.open(rig.firmware("good.bin", 28 * 9 + 8));
    std::vector<std::string> got;
    // SteppingClock advances 100 ms on each reading, so each drained position is timed 100 ms
    // after the one before.
    for (std::uint32_t pos = 1; pos <= 6; ++pos) {
        rig.presenter->status().postProgressPos(pos);
        rig.presenter->drain();
        got.push_back(rig.view.rate);
    }
    // Positions 1 to 5 show no rate. At 6, 5 × 28 = 140 bytes over 0.5 s give 280 bytes/s, and the
    // 92 bytes still to send take 0.33 s, shown rounded up as 0:01.
    EXPECT_EQ(got, (std::vector<std::string>{"", "", "", "", "", "280 bytes/s, 0:01 left"}));
    // 232 bytes in 0.6 s: the last packet counts its 8 bytes (28 would make 420).
    rig.presenter->status().postProgressPos(10);
    rig.presenter->drain();
    EXPECT_EQ(rig.view.rate, "387 bytes/s, 0:00 left");
    EXPECT_EQ(rig.view.progress.text, "10 / 10 packets");
    // Position 0 clears the rate, as at a run's start.
    rig.presenter->status().postProgressPos(0);
    rig.presenter->drain();
    EXPECT_EQ(rig.view.rate, "");
    EXPECT_EQ(rig.view.progress.text, "0 / 10 packets");
}

TEST(PresenterTest, ThroughputTextRoundsTheTimeLeftUp) {
    using std::chrono::milliseconds;
    const struct {
        std::optional<double> rate;
        std::optional<Clock::Duration> left;
        const char* text;
    } cases[] = {
        {std::nullopt, milliseconds(1000), ""},
        {100.0, std::nullopt, ""},
        {2800.4, milliseconds(1), "2800 bytes/s, 0:01 left"},
        {2800.5, milliseconds(0), "2801 bytes/s, 0:00 left"},
        {10.0, milliseconds(61'000), "10 bytes/s, 1:01 left"},
        {1.0, milliseconds(3'600'000 + 62'000), "1 bytes/s, 1:01:02 left"},
    };
    // Either value missing gives no text. 2800.4 rounds to 2800 and 2800.5 to 2801. 1 ms left
    // rounds up to 0:01 while zero stays 0:00. Past an hour an hours field appears: 3,662 s is
    // 1:01:02.
    for (const auto& c : cases) EXPECT_EQ(throughputText(c.rate, c.left), c.text) << c.text;
}

// The report channel under any toolkit: order, hand-over and detaching.
class Waker final : public UiWaker {
public:
    // Counts wakes; the ordering test expects one for four posts.
    void wake() override { ++wakes; }
    std::atomic<int> wakes{0};
};

class Recorder final : public ReportDisplay {
public:
    std::vector<std::string> calls;
    std::atomic<bool> startEnabled{false};
    void addLogLine(const std::string& l) override { calls.push_back("line " + l); }
    void setProgressRange(std::uint32_t u) override {
        calls.push_back("range " + std::to_string(u));
    }
    void setProgressPos(std::uint32_t p) override { calls.push_back("pos " + std::to_string(p)); }
    void setFileVersion(const std::string& t) override { calls.push_back("file " + t); }
    void setDescription(const std::string& t) override { calls.push_back("description " + t); }
    void setDeviceVersion(const std::string& t) override { calls.push_back("device " + t); }
    void setStartEnabled(bool e) override {
        calls.push_back(e ? "start on" : "start off");
        startEnabled = e;
    }
};

TEST(DialogStatusTest, ReportsFromAnotherThreadWaitForTheDrainInOrder) {
    Waker waker;
    Recorder display;
    // The status holds the waker and the display by reference, so both must outlive it.
    DialogStatus status(waker, display);
    std::thread worker([&status] {
        std::string text = "Finding MIDI device...";
        status.postLogLine(text);
        // The string changes right after posting, and the drained line is still the first text, so
        // postLogLine keeps its own copy.
        text = "changed at once";
        status.postProgressPos(0);
        status.showDeviceVersion("1.01");
        status.postLogLine("The End!");
    });
    worker.join();
    // Nothing reaches the display before drain, whichever thread posted it.
    EXPECT_TRUE(display.calls.empty());
    EXPECT_EQ(waker.wakes, 1) << "one wake until the queue is drained";
    // On the window's thread the file texts show at once, the lines queue.
    status.showFileVersion("V1.00");
    status.postProgressRange(2341);
    EXPECT_EQ(display.calls, std::vector<std::string>{"file V1.00"});
    status.drain();
    EXPECT_EQ(display.calls,
              (std::vector<std::string>{"file V1.00", "line Finding MIDI device...", "pos 0",
                                        "device 1.01", "line The End!", "range 2341"}));
}

TEST(DialogStatusTest, EnableStartFromAnotherThreadReturnsOnceShown) {
    class DrainingWaker final : public UiWaker {
    public:
        void wake() override {
            std::lock_guard lock(m);
            woken = true;
            cv.notify_all();
        }
        std::mutex m;
        std::condition_variable cv;
        bool woken = false;
    } waker;
    Recorder display;
    DialogStatus status(waker, display);
    std::atomic<bool> sawEnabled{false};
    std::thread worker([&] {
        // enableStart from another thread blocks until the window thread's drain has shown it, so
        // the worker already sees the flag set when it returns.
        status.enableStart(true);
        sawEnabled = display.startEnabled.load();
    });
    {
        std::unique_lock lock(waker.m);
        // Waits for the wake before draining, so the request is queued when drain runs.
        ASSERT_TRUE(waker.cv.wait_for(lock, kWaitTimeout, [&] { return waker.woken; }));
    }
    status.drain();
    worker.join();
    EXPECT_TRUE(sawEnabled.load());
    EXPECT_EQ(display.calls, std::vector<std::string>{"start on"});
}

// Once the window is going nothing reaches it, and a worker waiting for its
// enableStart to be shown goes on: closing never waits on a worker that
// waits on the window.
TEST(DialogStatusTest, DetachDropsEveryReportAndReleasesAWaitingWorker) {
    Waker waker;
    Recorder display;
    DialogStatus status(waker, display);
    status.postLogLine("queued before");
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        status.enableStart(false);
        returned = true;
    });
    // detach alone, with no drain, lets the worker blocked in enableStart return, and it drops the
    // line queued before.
    status.detach();
    worker.join();
    EXPECT_TRUE(returned.load());
    // Both the queued line and the direct file text are dropped after detach.
    status.postLogLine("after");
    status.showFileVersion("V1.00");
    status.drain();
    EXPECT_TRUE(display.calls.empty());
}

TEST(CodePageTest, FileTextsShowControlsAsDots) {
    const struct {
        std::string bytes;
        std::string shown;
    } cases[] = {
        {"V1.00", "V1.00"},
        {std::string("A\x01\n\x1F\x7F", 5), "A...."},
        {std::string("AB D ,V1.", 9), "AB D ,V1."},
        {std::string("\0", 1), "."},
    };
    // A NUL byte is a control like the others and shows as a dot.
    for (const auto& c : cases) EXPECT_EQ(fileTextToUtf8(c.bytes), c.shown) << c.shown;
    // E9 is 'é' in Latin-1 and in the Western Windows code pages alike.
    EXPECT_EQ(codePageToUtf8("caf\xE9"), "caf\xC3\xA9");
}

}  // namespace
}  // namespace vantrel::presenter_test
