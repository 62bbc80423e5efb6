/*
 * Runs upgrades in the window on the fixture's virtual clock and in-memory device, and checks how
 * the buttons, progress bar, rate label and log follow each run. Most tests open a good file, then
 * either let the run go or hold it at the environment's gate. They read the outcome from the first
 * argument of runFinished as a RunOutcome value. Reports are posted straight into the window's
 * StatusSink and shown with processEvents. init gives every test a fresh window, and cleanup
 * releases the gate before the window is destroyed.
 */
#include <QMimeData>
#include <QRegularExpression>
#include <QUrl>

#include <string>
#include <thread>

#include "app/run_upgrade.h"
#include "engine/upgrade.h"
#include "window_fixture.h"

using namespace vantrel;
using namespace vantrel::test;

namespace {
// These are the lines a completed run adds, in order. A figures line follows them, so tests check
// the first line and the three just before the last.
const QStringList kCompletedRun{
    "Finding MIDI device...", "Success to find midi in out device!",    "Flash writing",
    "Update Complete!",       "Please turn off the power and restart!", "The End!"};
// Matches a rate text such as "280 bytes/s, 0:01 left": minutes, then seconds in two digits.
const QRegularExpression kRateText("^\\d+ bytes/s, \\d+:\\d\\d left$");
}  // namespace

// The window while runs come and go: buttons, progress, rate, closing.
class WindowRunTest : public QObject {
    Q_OBJECT

private:
    WindowFixture f;

private slots:
    void init() { QVERIFY(f.setUp()); }
    void cleanup() { f.tearDown(); }

    void wholeRunReachesTheEnd() {
        // 100 bytes make four packets, three of 28 and a last one of 16, which is what the
        // progress text and the figures line count.
        const auto body = patternBody(100);
        writeFirmware(f.path("run.bin").toStdString(), body);
        f.open(f.path("run.bin"));
        QVERIFY(f.startButton()->isEnabled());

        // Two runs in a row with the same image: the second must end exactly like the first,
        // counted from the log's size before it.
        for (int run = 1; run <= 2; ++run) {
            const int before = f.log()->count();
            int outcome = -1;
            QVERIFY(f.runOnce(&outcome));
            QCOMPARE(outcome, static_cast<int>(RunOutcome::Updated));
            const QStringList got = f.lines().mid(before);
            QCOMPARE(got.first(), kCompletedRun.first());
            // The prescribed end, then the run's figures on a line of their own.
            QCOMPARE(got.mid(got.size() - 4, 3), kCompletedRun.mid(3));
            QVERIFY2(got.back().startsWith("Updated: 100 bytes in 4 packets"), qPrintable(got.back()));
            // After a run the log's last line is both the current row and the only selected item.
            QCOMPARE(f.log()->currentRow(), f.log()->count() - 1);
            QCOMPARE(f.log()->selectedItems().size(), 1);
            QCOMPARE(f.progress()->maximum(), 4);
            QCOMPARE(f.progress()->value(), 4);
            QCOMPARE(f.progress()->text(), QString("4 / 4 packets"));
            QCOMPARE(f.throughput()->text(), QString());
            QVERIFY(f.startButton()->isEnabled());
            QVERIFY(f.openButton()->isEnabled());
            QVERIFY(!f.cancelButton()->isEnabled());
            QCOMPARE(f.control<QLineEdit>("deviceVersion")->text(), QString("1.01"));
            QVERIFY(f.env->lastDevice != nullptr);
            QVERIFY(f.env->lastDevice->stats().complete);
            // The in-memory device must hold exactly the 100-byte body it was sent.
            QCOMPARE(f.env->lastDevice->image(), body);
        }
        // One backend serves every run on the same API.
        QCOMPARE(f.env->apisAsked, std::vector<std::string>{"auto"});
    }

    // Positions timed as they arrive: 100 ms apart on the test's display clock.
    void rateAndTimeLeftFollowThePositions() {
        // Ten packets, the last with 8 bytes.
        f.loadGood(28 * 9 + 8);
        // The first five positions show no rate. Position 6 is posted 0.5 s after position 1, when
        // five more packets of 28 bytes have come: 140 bytes in 0.5 s is 280 bytes/s. Then 260 - 6
        // * 28 = 92 bytes remain, shown as 0:01.
        const QStringList expected{"", "", "", "", "", "280 bytes/s, 0:01 left"};
        QStringList got;
        for (std::uint32_t pos = 1; pos <= 6; ++pos) {
            f.status().postProgressPos(pos);
            QCoreApplication::processEvents();
            got << f.throughput()->text();
        }
        QCOMPARE(got, expected);
        // 232 bytes in 0.6 s: the last packet counts its 8 bytes (28 would make 420).
        f.status().postProgressPos(10);
        QCoreApplication::processEvents();
        QCOMPARE(f.throughput()->text(), QString("387 bytes/s, 0:00 left"));
        // A reset starts over.
        f.status().postProgressPos(0);
        QCoreApplication::processEvents();
        QCOMPARE(f.throughput()->text(), QString());
    }

    // This is 2341 packets of 28 bytes. A reset position empties the bar, but the range set by the
    // load stays.
    void aResetEmptiesTheBarAndKeepsItsRange() {
        f.loadGood(2341 * 28);
        f.status().postProgressPos(5);
        f.status().postProgressPos(0);
        QCoreApplication::processEvents();
        QCOMPARE(f.progress()->maximum(), 2341);
        QCOMPARE(f.progress()->value(), 0);
        QCOMPARE(f.progress()->text(), QString("0 / 2341 packets"));
    }

    // The device stops asking for packets half way: the window shows where it
    // stopped, drops the rate it had, and can start again.
    void stalledRun() {
        // The device stops asking after 20 of the 40 packets, so the run ends as Stalled at packet
        // 20: 20 * 28 = 560 of 1120 bytes.
        f.env->device->silentAfter = 20;
        f.loadGood(28 * 40);
        // What the rate text said each time a line was added to the log.
        QStringList rates;
        // The lambda has a context object, so its connection is removed when the object goes out
        // of scope, before the fixture's window is torn down.
        QObject watching;
        connect(f.dlg.get(), &CQuellonDlg::logLineAdded, &watching,
                [this, &rates] { rates << f.throughput()->text(); });
        int outcome = -1;
        QVERIFY(f.runOnce(&outcome));
        QCOMPARE(outcome, static_cast<int>(RunOutcome::Stalled));
        // At least one line was added while a rate was showing, yet once the run stalls the rate
        // text is empty.
        QVERIFY2(!rates.filter(kRateText).isEmpty(), qPrintable(rates.join('|')));
        QCOMPARE(f.throughput()->text(), QString());
        QCOMPARE(f.progress()->value(), 20);
        QCOMPARE(f.progress()->text(), QString("20 / 40 packets"));
        QVERIFY(!f.lines().contains("Update Complete!"));
        QCOMPARE(f.lines().at(f.lines().size() - 2), QString("The End!"));
        QVERIFY2(f.lines().back().startsWith("Stalled: 560 of 1120 bytes, packet 20 of 40"),
                 qPrintable(f.lines().back()));
        QVERIFY(f.startButton()->isEnabled());
        QVERIFY(f.openButton()->isEnabled());
        QVERIFY(!f.cancelButton()->isEnabled());
    }

    // Another program writing to the device's output: the window writes
    // nothing, says who holds it, and lets the output go after its own run.
    void anOutputAnotherProgramWritesToIsLeftAlone() {
        // A second lock on the same lock folder, in this same process, claims the simulated output
        // first under the name vantrel-cli. That is why the refusal below names this test's own
        // pid.
        SystemOutputLock other("vantrel-cli", {f.env->lockDir.path().toStdString()});
        const std::string key = "memory:sim";
        QCOMPARE(other.acquire(key, "sim").kind, OutputLock::Claim::Kind::Taken);
        f.loadGood(28 * 4);
        int outcome = -1;
        QVERIFY(f.runOnce(&outcome));
        QCOMPARE(outcome, static_cast<int>(RunOutcome::OutputBusy));
        const QString refusal = QString(
                                    "ERROR:: output 'sim' is being written by vantrel-cli "
                                    "(pid %1); wait for it to finish")
                                    .arg(QCoreApplication::applicationPid());
        QVERIFY2(f.lines().contains(refusal), qPrintable(f.lines().join('|')));
        QCOMPARE(f.lines().at(f.lines().size() - 2), QString("The End!"));
        QVERIFY2(f.lines().back().startsWith("Output busy: 0 of 112 bytes"), qPrintable(f.lines().back()));
        // The refusal comes before any packet reaches the device.
        QCOMPARE(f.env->lastDevice->stats().packetsAccepted, 0u);
        QVERIFY(f.startButton()->isEnabled());

        other.release();
        QVERIFY(f.runOnce(&outcome));
        QCOMPARE(outcome, static_cast<int>(RunOutcome::Updated));
        // The other lock can take the output again, so the window's own run let go of it when it
        // ended.
        QCOMPARE(other.acquire(key, "sim").kind, OutputLock::Claim::Kind::Taken);
    }

    void runInProgressLocksTheFileAndCancels() {
        f.loadGood();
        const QString other = f.firmware("other.bin", 56);
        // The held gate keeps the run in progress after its first line, so the checks below see
        // the window mid-run.
        f.env->gate.hold();
        f.startButton()->click();
        QVERIFY(!f.startButton()->isEnabled());
        QVERIFY(!f.openButton()->isEnabled());
        QVERIFY(f.cancelButton()->isEnabled());
        QTRY_VERIFY(f.lines().contains("Finding MIDI device..."));

        // Neither a load nor a drop gets in while the run holds the image.
        const int boxes = f.prompts->boxes.size();
        // A direct load is refused as NotNow and shows no box.
        QCOMPARE(f.dlg->loadFile(other), LoadOutcome::NotNow);
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(other)});
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton,
                              Qt::NoModifier);
        QCoreApplication::sendEvent(f.dlg.get(), &enter);
        QVERIFY(!enter.isAccepted());
        QCOMPARE(f.prompts->boxes.size(), boxes);
        QCOMPARE(f.progress()->maximum(), 4);
        QVERIFY(!f.dlg->startUpgrade());

        QSignalSpy finished(f.dlg.get(), &CQuellonDlg::runFinished);
        f.cancelButton()->click();
        QVERIFY(finished.wait(kRunTimeoutMs));
        QCOMPARE(finished.first().first().toInt(), static_cast<int>(RunOutcome::Cancelled));
        QVERIFY(f.lines().contains("Upgrade cancelled."));
        QCOMPARE(f.throughput()->text(), QString());
        QVERIFY(f.startButton()->isEnabled());
        QVERIFY(f.openButton()->isEnabled());
        QVERIFY(!f.cancelButton()->isEnabled());

        // A cancel that comes after its run has ended must not reach the next one.
        f.dlg->worker()->requestCancel();
        const int before = f.log()->count();
        // The next run must complete even though a cancel was requested before it started.
        QVERIFY(f.runOnce());
        QVERIFY(f.lines().mid(before).contains("Update Complete!"));
    }

    void closingDuringARunAsksFirst() {
        f.loadGood();
        f.env->gate.hold();
        f.startButton()->click();
        QTRY_VERIFY(f.lines().contains("Finding MIDI device..."));

        f.prompts->questionAnswer = false;
        // Declining the question keeps the window open and the run going.
        f.dlg->close();
        QCOMPARE(f.prompts->questions,
                 QStringList{"Vantrel: An upgrade is in progress. Closing now leaves the device "
                             "waiting for data and it may need to be restarted. Close anyway?"});
        QVERIFY(f.dlg->isVisible());
        QVERIFY(f.dlg->worker()->isRunning());

        f.prompts->questionAnswer = true;
        f.dlg->close();
        QVERIFY(!f.dlg->isVisible());
        // Accepting closes the window only once the worker has finished, with no worker left
        // running on its own.
        QVERIFY(f.dlg->worker()->isFinished());
        QVERIFY(!f.dlg->workerAbandoned());

        // The window is gone as far as reports go: they are dropped.
        const int count = f.log()->count();
        f.status().postLogLine("late");
        QCoreApplication::processEvents();
        QCOMPARE(f.log()->count(), count);
    }

    // The run ends while the user is still being asked whether to close: the
    // question goes, and the window stays to show how the run ended.
    void closeQuestionGoesWhenTheRunEnds() {
        f.loadGood();
        f.env->gate.hold();
        f.startButton()->click();
        QTRY_VERIFY(f.lines().contains("Finding MIDI device..."));

        QSignalSpy finished(f.dlg.get(), &CQuellonDlg::runFinished);
        // holdQuestion keeps the question open. The zero-time timer fires inside it, so the gate
        // opens while the user is still being asked.
        f.prompts->holdQuestion = true;
        f.prompts->questionAnswer = true;
        // Lets the run go on once the question is open.
        QTimer::singleShot(0, f.dlg.get(), [this] { f.env->gate.release(); });
        f.dlg->close();

        // There is one question, taken down once when the run ended, and one runFinished. The
        // window stays even though the answer would have been yes.
        QCOMPARE(f.prompts->questions.size(), 1);
        QCOMPARE(f.prompts->dismissals, 1);
        QCOMPARE(finished.size(), 1);
        QVERIFY(f.dlg->isVisible());
        QVERIFY(f.lines().contains("Update Complete!"));
        QVERIFY(f.startButton()->isEnabled());
    }

    void linesFromAnotherThreadKeepTheirOrder() {
        constexpr int kLines = 300;
        // The text is changed right after each post, so a report that did not keep its own copy
        // would show "overwritten".
        std::thread poster([this] {
            std::string text;
            for (int i = 0; i < kLines; ++i) {
                text = "line " + std::to_string(i);
                f.status().postLogLine(text);
                text = "overwritten";
            }
        });
        poster.join();
        // The count is one more than kLines because of the window's opening line, which the 300
        // posted lines follow.
        QTRY_COMPARE(f.log()->count(), kLines + 1);
        for (int i = 0; i < kLines; ++i)
            QCOMPARE(f.log()->item(i + 1)->text(), QString("line %1").arg(i));
        QCOMPARE(f.log()->currentRow(), kLines);
    }

    void midiApiChoiceAppliesToTheNextRun() {
        f.loadGood();
        f.env->failingApis.insert("jack");
        f.dlg->setMidiApi("jack");
        int outcome = 0;
        QVERIFY(f.runOnce(&outcome));
        // When the chosen API cannot be used, runFinished carries -1 rather than a RunOutcome, and
        // the last log line gives the reason.
        QCOMPARE(outcome, -1);
        QCOMPARE(f.env->apisAsked.back(), std::string("jack"));
        QCOMPARE(f.lines().back(), QString("MIDI API \"jack\" cannot be used: not compiled in"));
        QVERIFY(f.startButton()->isEnabled());
        QVERIFY(f.openButton()->isEnabled());

        // The next run asks for the newly chosen API and completes.
        f.dlg->setMidiApi("alsa");
        QVERIFY(f.runOnce());
        QCOMPARE(f.env->apisAsked.back(), std::string("alsa"));
        QVERIFY(f.lines().contains("Update Complete!"));
    }
};

QTEST_MAIN(WindowRunTest)
#include "window_run_test.moc"
