/*
 * Tests the program's start-up. Table-driven rows check how parseCommandLine reads arguments,
 * files, options and errors. Further tests check that --autostart ends the window with the run's
 * exit code and shows no boxes, and that a file named on the command line is loaded. Each windowed
 * test runs runMainWindow against a TestEnvironment and FakePrompts, with a Watchdog that closes a
 * window still up after the time-out.
 */
#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <optional>

#include "app/command_line.h"
#include "app/log_list.h"
#include "app/quellon_app.h"
#include "app/quellon_dlg.h"
#include "engine/exit_code.h"
#include "test_environment.h"

using namespace vantrel;
using namespace vantrel::test;

namespace {

// Twenty seconds, after which the watchdog closes the modal window.
constexpr int kWindowTimeoutMs = 20000;
// The systems parseCommandLine is told are available; the error text and the help list them in
// this order.
const std::vector<std::string> kApis{"auto", "alsa", "jack"};

// Closes whatever window is still up after the time-out, so that a window
// that does not end by itself fails its test instead of hanging it.
class Watchdog {
public:
    Watchdog() {
        // Bound to context_, so the timer is dropped when the Watchdog is destroyed and never
        // fires into a later test.
        QTimer::singleShot(kWindowTimeoutMs, &context_, [this] {
            fired = true;
            // Only the active modal widget is closed; `fired` records that the time-out was
            // reached either way.
            if (QWidget* w = QApplication::activeModalWidget()) w->close();
        });
    }
    bool fired = false;

private:
    QObject context_;
};

}  // namespace

// The program's start: its command line, a file it is given, and scripted runs.
class AppStartTest : public QObject {
    Q_OBJECT

private slots:
    void commandLine_data() {
        QTest::addColumn<QStringList>("args");
        // Rows with -1 expect parsed options and compare api, file and autostart. The others
        // expect no options and this exit code.
        QTest::addColumn<int>("exitCode");  // -1: the window runs
        QTest::addColumn<QString>("api");
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("autostart");
        QTest::addColumn<QString>("text");  // what is printed, or a part of it
        // A relative argument is expected to come back as an absolute path under the current
        // directory.
        const QString here = QDir::current().absoluteFilePath("x.bin");

        QTest::newRow("nothing") << QStringList{} << -1 << "auto"
                                 << "" << false << "";
        QTest::newRow("an API") << QStringList{"--api", "jack"} << -1 << "jack"
                                << "" << false << "";
        QTest::newRow("an API this build lacks")
            << QStringList{"--api", "nosuch"} << 2 << ""
            << "" << false
            << "vantrel: MIDI system \"nosuch\" is not available here; available: auto, alsa, "
               "jack";
        // coremidi is refused when the list has no "core" entry; coremidiIsCoreWhereCoreExists
        // checks the other case.
        QTest::newRow("coremidi where there is no core")
            << QStringList{"--api", "coremidi"} << 2 << ""
            << "" << false << "available:";
        QTest::newRow("a file") << QStringList{"/tmp/a.bin"} << -1 << "auto"
                                << "/tmp/a.bin" << false << "";
        QTest::newRow("a relative file")
            << QStringList{"x.bin"} << -1 << "auto" << here << false << "";
        // A file URL is expected to be turned into a local path with %20 decoded to a space.
        QTest::newRow("a file manager's URL")
            << QStringList{"file:///tmp/a%20b.bin"} << -1 << "auto"
            << "/tmp/a b.bin" << false << "";
        QTest::newRow("two files") << QStringList{"a.bin", "b.bin"} << 2 << ""
                                   << "" << false << "give one firmware file";
        QTest::newRow("autostart")
            << QStringList{"--autostart", "x.bin"} << -1 << "auto" << here << true << "";
        QTest::newRow("autostart and another file")
            << QStringList{"--autostart", "x.bin", "y.bin"} << 2 << ""
            << "" << false << "--autostart";
        QTest::newRow("stay-open alone") << QStringList{"--stay-open"} << 2 << ""
                                         << "" << false << "--stay-open";
        QTest::newRow("an unknown option") << QStringList{"--bogus"} << 2 << ""
                                           << "" << false << "bogus";
        QTest::newRow("help") << QStringList{"--help"} << 0 << ""
                              << "" << false << "auto, alsa, jack";
        QTest::newRow("help-all") << QStringList{"--help-all"} << 0 << ""
                                  << "" << false << "--autostart";
        QTest::newRow("version") << QStringList{"--version"} << 0 << ""
                                 << "" << false << "vantrel 1.1";
    }
    void commandLine() {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, api);
        QFETCH(QString, file);
        QFETCH(bool, autostart);
        QFETCH(QString, text);
        const CommandLine parsed = parseCommandLine(QStringList{"vantrel"} + args, kApis);
        // Checks containment, so a row may give only part of what is printed.
        QVERIFY2(parsed.text.contains(text), qPrintable(parsed.text));
        if (exitCode < 0) {
            QVERIFY2(parsed.options.has_value(), qPrintable(parsed.text));
            QCOMPARE(parsed.options->api, api);
            QCOMPARE(parsed.options->file, file);
            QCOMPARE(parsed.options->autostart, autostart);
            return;
        }
        QVERIFY(!parsed.options);
        QCOMPARE(parsed.exitCode, exitCode);
        // A nonzero exit is an error; --help and --version exit with 0 and are not errors.
        QCOMPARE(parsed.isError, exitCode != 0);
    }

    // --ignore-lock is off by default and on only when given.
    void ignoreLockIsOnlyWhereAsked() {
        const CommandLine plain = parseCommandLine({"vantrel"}, kApis);
        QVERIFY(plain.options);
        QVERIFY(!plain.options->ignoreLock);
        const CommandLine asked = parseCommandLine({"vantrel", "--ignore-lock", "x.bin"}, kApis);
        QVERIFY(asked.options);
        QVERIFY(asked.options->ignoreLock);
    }

    void coremidiIsCoreWhereCoreExists() {
        // With "core" available, the coremidi name is accepted and kept as given.
        const CommandLine parsed =
            parseCommandLine({"vantrel", "--api", "coremidi"}, {"auto", "core"});
        QVERIFY(parsed.options);
        QCOMPARE(parsed.options->api, QString("coremidi"));
    }

    // --autostart ends with the run and with vantrel-cli's exit code for it.
    void autostartEndsWithTheRunsExitCode_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("updated") << "good" << int(kExitOk);
        QTest::newRow("no device answers") << "other model" << int(kExitNoDevice);
        QTest::newRow("a refused file") << "refused file" << int(kExitBadFile);
        QTest::newRow("a missing file") << "missing file" << int(kExitBadFile);
        QTest::newRow("the device stalls") << "stall" << int(kExitStalled);
        QTest::newRow("no MIDI ports at all") << "no ports" << int(kExitFailed);
        QTest::newRow("the MIDI API cannot start") << "failing api" << int(kExitFailed);
    }
    // The setup names the fault. "refused file" writes bytes that are not firmware, and "missing
    // file" writes nothing. The other setups write a valid image, then change the simulated device
    // or the APIs.
    void autostartEndsWithTheRunsExitCode() {
        QFETCH(QString, setup);
        QFETCH(int, exitCode);
        TestEnvironment env;
        FakePrompts prompts;
        QTemporaryDir dir;
        WindowOptions options;
        options.autostart = true;
        options.file = dir.filePath("image.bin");
        if (setup == "refused file") {
            QFile bad(options.file);
            QVERIFY(bad.open(QIODevice::WriteOnly));
            bad.write("no firmware here");
        } else if (setup != "missing file") {
            writeFirmware(options.file.toStdString(), patternBody(28 * 5));
        }
        if (setup == "other model") env.device->modelId = {{'Z', 'Z', 'Z', 'Z', 'Z'}};
        if (setup == "stall") env.device->silentAfter = 2;
        // Removing the device leaves the environment with no MIDI ports.
        if (setup == "no ports") env.device.reset();
        if (setup == "failing api") env.failingApis.insert("auto");

        // Created before the run, so a window that never ends is closed and the test fails instead
        // of hanging.
        Watchdog watchdog;
        QCOMPARE(runMainWindow(env, prompts, options), exitCode);
        QVERIFY2(!watchdog.fired, "the window did not end with the run");
        // Nobody is there to answer a box: none is shown.
        QVERIFY(prompts.boxes.isEmpty());
        QVERIFY(prompts.questions.isEmpty());
    }

    void aFileNamedOnTheCommandLineOpens() {
        TestEnvironment env;
        FakePrompts prompts;
        QTemporaryDir dir;
        const QString file = dir.filePath("given.bin");
        writeFirmware(file.toStdString(), patternBody(30));
        QStringList lines;
        bool startEnabled = false;
        QObject context;
        // Once the load's box has been answered, look at the window and close it.
        prompts.onBox = [&] {
            // Deferred to the event loop so the inspection runs after the box's call returns, when
            // the dialog is the active modal widget again.
            QTimer::singleShot(0, &context, [&] {
                auto* dlg = qobject_cast<CQuellonDlg*>(QApplication::activeModalWidget());
                // Anything else leaves the window up; the watchdog then closes it and the test
                // fails.
                if (!dlg) return;
                lines = dlg->findChild<LogList*>("log")->lines();
                startEnabled = dlg->findChild<QPushButton*>("start")->isEnabled();
                dlg->close();
            });
        };
        WindowOptions options;
        options.file = file;

        Watchdog watchdog;
        QCOMPARE(runMainWindow(env, prompts, options), int(kExitOk));
        QVERIFY(!watchdog.fired);
        QCOMPARE(prompts.boxes.size(), 1);
        QCOMPARE(prompts.boxes[0].text, QString("File Loaded OK!"));
        // The last three log lines announce the load and the file's path in the platform's native
        // form.
        QCOMPARE(lines.mid(lines.size() - 3),
                 (QStringList{"File Loaded OK and file path:", QDir::toNativeSeparators(file),
                              "Please click 'Start' button."}));
        QVERIFY(startEnabled);
    }
};

QTEST_MAIN(AppStartTest)
#include "app_start_test.moc"
