/*
 * Checks WindowStatus, which carries reports from any thread to a StatusDisplay on the thread of
 * the QObject it is given. RecordingDisplay stands in for the window's controls: each call appends
 * a short text to calls and notes whether it ran off the main thread. Tests post reports, run
 * processEvents to let queued ones arrive, then compare the recorded order. Log lines and progress
 * are queued, and file texts given on the window's thread show at once. enableStart returns only
 * once applied, and detach drops everything.
 */
#include <QCoreApplication>
#include <QObject>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <atomic>
#include <string>
#include <thread>

#include "app/window_status.h"

using namespace vantrel;

namespace {

// What the window would show, recorded in the order it was asked, with the
// thread each request was carried out on.
class RecordingDisplay final : public StatusDisplay {
public:
    QStringList calls;
    bool allOnMainThread = true;

    void addLogLine(const QString& line) override { record("line " + line); }
    void setProgressRange(std::uint32_t upper) override { record(QString("range %1").arg(upper)); }
    void setProgressPos(std::uint32_t pos) override { record(QString("pos %1").arg(pos)); }
    void setFileVersion(const QString& text) override { record("file " + text); }
    void setDescription(const QString& text) override { record("description " + text); }
    void setDeviceVersion(const QString& text) override { record("device " + text); }
    void setStartEnabled(bool enabled) override {
        record(enabled ? "start on" : "start off");
        startEnabled = enabled;
    }
    // It is atomic because the worker thread reads it right after enableStart returns.
    std::atomic<bool> startEnabled{false};

private:
    void record(const QString& call) {
        // Any call off the application's main thread clears allOnMainThread for good.
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            allOnMainThread = false;
        calls << call;
    }
};

}  // namespace

// The adapter between the engine's reports and the window's controls.
class WindowStatusTest : public QObject {
    Q_OBJECT

private slots:
    void reportsFromAnotherThreadArriveInOrderOnTheWindowsThread() {
        QObject window;
        RecordingDisplay display;
        WindowStatus status(window, display);
        std::thread worker([&status] {
            std::string text = "Finding MIDI device...";
            status.postLogLine(text);
            // Changing the string after posting must not change the queued line.
            text = "changed at once";
            status.postProgressPos(0);
            status.showDeviceVersion("1.01");
            status.postProgressPos(1);
            status.postLogLine("The End!");
        });
        worker.join();
        // Nothing arrives until the event loop runs, even after the worker has ended.
        QVERIFY(display.calls.isEmpty());
        QCoreApplication::processEvents();
        QCOMPARE(display.calls, (QStringList{"line Finding MIDI device...", "pos 0", "device 1.01",
                                             "pos 1", "line The End!"}));
        QVERIFY(display.allOnMainThread);
    }

    void fileTextsOnTheWindowsThreadShowAtOnceAndLinesAreQueued() {
        QObject window;
        RecordingDisplay display;
        WindowStatus status(window, display);
        status.postLogLine("Open Error!");
        status.showFileVersion("V1.00");
        status.showDescription("ABCDE,V1.00,Firmware,no init");
        status.postProgressRange(2341);
        // Only the two file texts show at once; the line and the range posted around them wait for
        // the loop.
        QCOMPARE(display.calls,
                 (QStringList{"file V1.00", "description ABCDE,V1.00,Firmware,no init"}));
        QCoreApplication::processEvents();
        QCOMPARE(display.calls.mid(2), (QStringList{"line Open Error!", "range 2341"}));
    }

    void enableStartFromAnotherThreadReturnsOnceDone() {
        QObject window;
        RecordingDisplay display;
        WindowStatus status(window, display);
        std::atomic<bool> sawEnabled{false};
        std::atomic<bool> returned{false};
        std::thread worker([&] {
            status.enableStart(true);
            sawEnabled = display.startEnabled.load();
            returned = true;
        });
        // enableStart waits for the main thread, so QTRY_VERIFY must spin the loop. The worker
        // then finds the control already enabled.
        QTRY_VERIFY(returned.load());
        worker.join();
        QVERIFY(sawEnabled.load());
        QCOMPARE(display.calls, QStringList{"start on"});
        QVERIFY(display.allOnMainThread);
    }

    // Once the window is going, nothing reaches it: neither what is reported
    // after, nor what was queued before and not yet carried out.
    void afterDetachEveryReportIsDropped() {
        QObject window;
        RecordingDisplay display;
        WindowStatus status(window, display);
        status.postLogLine("queued before");
        status.detach();
        status.postLogLine("after");
        status.showFileVersion("V1.00");
        status.postProgressPos(3);
        // After detach, enableStart from another thread must still return, or join would never
        // end.
        std::thread worker([&status] { status.enableStart(false); });
        worker.join();
        QCoreApplication::processEvents();
        QVERIFY2(display.calls.isEmpty(), qPrintable(display.calls.join('|')));
    }

    void fileBytesBecomeCharactersAndControlsDots() {
        QObject window;
        RecordingDisplay display;
        WindowStatus status(window, display);
        status.showFileVersion("V\xE9.\x01\xFF");
        // Each byte becomes the character with the same code, including é and ÿ, while the control
        // byte 0x01 becomes a dot.
        QCOMPARE(display.calls, QStringList{QString::fromUtf8("file V\u00E9..\u00FF")});
    }
};

QTEST_MAIN(WindowStatusTest)
#include "window_status_test.moc"
