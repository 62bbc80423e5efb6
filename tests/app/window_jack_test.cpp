/*
 * Drives one whole upgrade through the window against a separate vantrel-devsim process and checks
 * both ends. The test writes a firmware file, starts devsim and reads its standard error until it
 * says ready, opens the file with a queued prompt answer, clicks Start and waits for runFinished.
 * It then checks the log, the progress bar and the device version, waits for devsim to exit, and
 * compares the bytes devsim saved with the body it was given.
 */
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "app/quellon_dlg.h"
#include "app/run_environment.h"
#include "test_environment.h"
#include "tests/support/jack_server.h"

using namespace vantrel;
using namespace vantrel::test;

namespace {
// These are the wait for each read of devsim's ready line, for the whole run, and for devsim's own
// exit after the run.
constexpr int kDevsimReadyTimeoutMs = 10000;
constexpr int kRunTimeoutMs = 60000;
constexpr int kDevsimExitTimeoutMs = 10000;
}  // namespace

// The window with the real RtMidi backend against vantrel-devsim, both on a
// private JACK server: the whole path a user's click takes, on real MIDI ports.
class WindowJackTest : public QObject {
    Q_OBJECT
public:
    explicit WindowJackTest(PrivateJackServer& server) : server_(server) {}

private:
    PrivateJackServer& server_;

private slots:
    void initTestCase() {
        // Every test fails with the server's own error when the private JACK server is not up,
        // since nothing could connect.
        if (server_.running()) return;
        const QByteArray why =
            "private JACK server did not start: " + QByteArray::fromStdString(server_.error());
        QFAIL(why.constData());
    }

    void wholeRunOnJack() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString firmware = dir.filePath("image.bin");
        const QString received = dir.filePath("received.bin");
        // 1685 bytes make 60 full 28-byte packets and a last one of 5, so the bar must end at 61.
        const auto body = patternBody(28 * 60 + 5);
        writeFirmware(firmware.toStdString(), body);

        QProcess devsim;
        devsim.setProgram(QStringLiteral(VANTREL_DEVSIM_PATH));
        // The process id keeps this simulator's name apart from other test processes. Later the
        // test expects devsim to exit by itself and to have written what it got to the received
        // path.
        devsim.setArguments({"--api", "jack", "--name",
                             QString("window-sim-%1").arg(QCoreApplication::applicationPid()),
                             "--once", "--out", received});
        devsim.setReadChannel(QProcess::StandardError);
        devsim.start();
        QVERIFY2(devsim.waitForStarted(), qPrintable(devsim.errorString()));
        QByteArray devsimLog;
        // The ready word may arrive split over several reads, so stderr is gathered until it
        // appears. Each read waits at most kDevsimReadyTimeoutMs and fails with what was read so
        // far.
        while (!devsimLog.contains("ready")) {
            QVERIFY2(devsim.waitForReadyRead(kDevsimReadyTimeoutMs), devsimLog.constData());
            devsimLog += devsim.readAllStandardError();
        }

        SystemEnvironment env;
        FakePrompts prompts;
        CQuellonDlg dlg(env, prompts);
        // The window's backend must meet devsim on the same private JACK server.
        dlg.setMidiApi("jack");
        dlg.show();
        prompts.openAnswers << firmware;
        dlg.findChild<QPushButton*>("openFile")->click();
        auto* start = dlg.findChild<QPushButton*>("start");
        QVERIFY(start->isEnabled());

        QSignalSpy finished(&dlg, &CQuellonDlg::runFinished);
        start->click();
        QVERIFY(finished.wait(kRunTimeoutMs));

        QStringList lines;
        auto* log = dlg.findChild<QListWidget*>("log");
        for (int i = 0; i < log->count(); ++i) lines << log->item(i)->text();
        devsimLog += devsim.readAllStandardError();
        QVERIFY2(lines.contains("Update Complete!"),
                 qPrintable(lines.join('\n') + "\n--- vantrel-devsim:\n" + devsimLog.right(3000)));
        QCOMPARE(lines.at(lines.size() - 2), QString("The End!"));
        QVERIFY2(lines.back().startsWith("Updated: "), qPrintable(lines.back()));
        auto* progress = dlg.findChild<QProgressBar*>("progress");
        QCOMPARE(progress->maximum(), 61);
        QCOMPARE(progress->value(), 61);
        QCOMPARE(dlg.findChild<QLineEdit*>("deviceVersion")->text(), QString("1.01"));
        QVERIFY(start->isEnabled());

        QVERIFY(devsim.waitForFinished(kDevsimExitTimeoutMs));
        devsimLog += devsim.readAllStandardError();
        QCOMPARE(devsim.exitCode(), 0);
        QVERIFY2(devsim.readAllStandardOutput().contains("\"complete\":true"),
                 devsimLog.constData());
        QFile image(received);
        QVERIFY(image.open(QIODevice::ReadOnly));
        const QByteArray got = image.readAll();
        // The device side must have stored exactly the written body, byte for byte.
        QCOMPARE(got, QByteArray(reinterpret_cast<const char*>(body.data()),
                                 static_cast<qsizetype>(body.size())));
    }
};

int main(int argc, char** argv) {
    // Before any other thread: the server sets the environment JACK clients read.
    PrivateJackServer server;
    QApplication app(argc, argv);
    WindowJackTest test(server);
    return QTest::qExec(&test, argc, argv);
}

#include "window_jack_test.moc"
