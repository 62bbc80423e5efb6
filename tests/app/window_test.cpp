#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <thread>

#include "app/about_dlg.h"
#include "app/dialog_units.h"
#include "app/quellon_dlg.h"
#include "app/run_upgrade.h"
#include "test_environment.h"

using namespace vantrel;
using namespace vantrel::test;

namespace {
constexpr int kRunTimeoutMs = 20000;
}

class WindowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<FakePrompts> prompts;
    std::unique_ptr<CQuellonDlg> dlg;
    std::unique_ptr<QTemporaryDir> dir;

    template <typename T>
    T* control(const char* name) {
        T* w = dlg->findChild<T*>(name);
        if (!w) qFatal("no control %s", name);
        return w;
    }
    QListWidget* log() { return control<QListWidget>("log"); }
    QPushButton* startButton() { return control<QPushButton>("start"); }
    QPushButton* openButton() { return control<QPushButton>("openFile"); }
    QPushButton* cancelButton() { return control<QPushButton>("cancel"); }
    QProgressBar* progress() { return control<QProgressBar>("progress"); }

    QStringList lines() {
        QStringList out;
        for (int i = 0; i < log()->count(); ++i) out << log()->item(i)->text();
        return out;
    }
    QString path(const char* name) { return dir->filePath(QString::fromLatin1(name)); }
    QString firmware(const char* name, std::size_t bodySize) {
        const QString p = path(name);
        writeFirmware(p.toStdString(), patternBody(bodySize));
        return p;
    }
    void open(const QString& file) {
        prompts->openAnswers << file;
        openButton()->click();
    }
    // Opens a good file and waits until its range has arrived.
    void loadGood(std::size_t bodySize = 100) {
        open(firmware("good.bin", bodySize));
        QTRY_VERIFY(startButton()->isEnabled());
        QCoreApplication::processEvents();
    }
    bool runOnce() {
        QSignalSpy finished(dlg.get(), &CQuellonDlg::runFinished);
        startButton()->click();
        return finished.wait(kRunTimeoutMs);
    }

private slots:
    void init() {
        env = std::make_unique<TestEnvironment>();
        prompts = std::make_unique<FakePrompts>();
        dir = std::make_unique<QTemporaryDir>();
        dlg = std::make_unique<CQuellonDlg>(*env, *prompts);
        dlg->show();
        QVERIFY(QTest::qWaitForWindowExposed(dlg.get()));
    }
    void cleanup() {
        env->gate.release();
        dlg.reset();
        prompts.reset();
        env.reset();
        dir.reset();
    }

    void startsWithOneLineAndNoWorker() {
        QCOMPARE(dlg->windowTitle(), QString("Vantrel"));
        QCOMPARE(lines(), QStringList{"Please Open a bin file."});
        QVERIFY(log()->selectedItems().isEmpty());
        QVERIFY(!startButton()->isEnabled());
        QVERIFY(!cancelButton()->isEnabled());
        QVERIFY(openButton()->isEnabled());
        QVERIFY(dlg->worker() == nullptr);
        QVERIFY(control<QLineEdit>("description")->isHidden());
        QVERIFY(control<QLabel>("descriptionLabel")->isHidden());
        QVERIFY(control<QLineEdit>("deviceVersion")->text().isEmpty());
        QVERIFY(control<QLineEdit>("deviceVersion")->isReadOnly());
        QCOMPARE(log()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        for (auto* button : dlg->findChildren<QPushButton*>()) {
            QVERIFY2(!button->autoDefault() && !button->isDefault(), qPrintable(button->text()));
        }

        // Not resizable, no maximise button, laid out in dialog units.
        const DialogUnits units(dlg->fontMetrics());
        QCOMPARE(dlg->minimumSize(), dlg->maximumSize());
        QCOMPARE(dlg->size(), units.toPixels(318, 212));
        QVERIFY(!(dlg->windowFlags() & Qt::WindowMaximizeButtonHint));
        QCOMPARE(log()->geometry(), units.toPixels(DluRect{7, 99, 304, 106}));

        QStringList texts;
        for (auto* label : dlg->findChildren<QLabel*>())
            if (!label->text().isEmpty()) texts << label->text();
        texts.sort();
        QCOMPARE(texts, (QStringList{"Device Firmware Ver:", "File Descripe:", "File Ver:", "LOG:",
                                     "Pregress:", "Step 1:", "Step 2:"}));

        QStringList tabOrder;
        QWidget* w = control<QLineEdit>("deviceVersion");
        do {
            if (w->focusPolicy() & Qt::TabFocus) tabOrder << w->objectName();
            w = w->nextInFocusChain();
        } while (w != control<QLineEdit>("deviceVersion"));
        QCOMPARE(tabOrder, (QStringList{"deviceVersion", "fileVersion", "openFile", "start",
                                        "cancel", "description", "log"}));
    }

    void cancellingTheFileDialogChangesNothing() {
        openButton()->click();
        QCOMPARE(prompts->openCalls, 1);
        QCOMPARE(prompts->openFilter, QString("Bin Files (*.bin)"));
        QCoreApplication::processEvents();
        QVERIFY(dlg->worker() == nullptr);
        QCOMPARE(lines(), QStringList{"Please Open a bin file."});
        QVERIFY(!startButton()->isEnabled());
        QVERIFY(prompts->boxes.isEmpty());
    }

    void acceptedLoad_data() {
        QTest::addColumn<qulonglong>("bodySize");
        QTest::addColumn<int>("packets");
        QTest::newRow("one byte, one packet") << 1ull << 1;
        QTest::newRow("29 bytes: a short last packet") << 29ull << 2;
        QTest::newRow("2,341 packets") << 2341ull * 28 << 2341;
        QTest::newRow("65,536 packets: past the 16-bit range") << 65536ull * 28 << 65536;
    }
    void acceptedLoad() {
        QFETCH(qulonglong, bodySize);
        QFETCH(int, packets);
        const QString file = firmware("a.bin", bodySize);

        QElapsedTimer timer;
        timer.start();
        open(file);
        QVERIFY(timer.elapsed() >= 100);
        CRunUpgrade* worker = dlg->worker();
        QVERIFY(worker != nullptr);

        QCOMPARE(prompts->boxes.size(), 1);
        QCOMPARE(prompts->boxes[0].caption, QString("Open File"));
        QCOMPARE(prompts->boxes[0].text, QString("File Loaded OK!"));
        QCOMPARE(
            lines().mid(lines().size() - 3),
            (QStringList{"File Loaded OK and file path:", file, "Please click 'Start' button."}));
        QVERIFY2(log()->selectedItems().isEmpty(), "the window's own lines move no selection");
        QTRY_COMPARE(progress()->maximum(), packets);
        QCOMPARE(progress()->value(), 0);
        QCOMPARE(progress()->text(), QString("0 / %1 packets").arg(packets));
        QVERIFY(startButton()->isEnabled());
        QCOMPARE(control<QLineEdit>("fileVersion")->text(), QString("V1.23"));
        QVERIFY(!control<QLineEdit>("description")->text().isEmpty());

        // A second file reuses the worker and pauses again.
        timer.restart();
        open(firmware("b.bin", 28));
        QVERIFY(timer.elapsed() >= 100);
        QCOMPARE(dlg->worker(), worker);
        QTRY_COMPARE(progress()->maximum(), 1);
    }

    void badFileAfterAcceptedOneDisablesStart_data() {
        QTest::addColumn<bool>("unreadable");
        QTest::newRow("refused: not a firmware file") << false;
        QTest::newRow("unreadable: no such file") << true;
    }
    void badFileAfterAcceptedOneDisablesStart() {
        QFETCH(bool, unreadable);
        loadGood();
        prompts->boxes.clear();
        const int linesBefore = log()->count();

        QString bad = path("bad.bin");
        if (!unreadable) {
            QFile f(bad);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("this is not a firmware image at all");
        }
        open(bad);
        QCoreApplication::processEvents();

        QVERIFY(!startButton()->isEnabled());
        QVERIFY(!hasImage(dlg->upgradeState()));
        QCOMPARE(prompts->boxes.size(), 1);
        QCOMPARE(prompts->boxes[0].caption, QString("Open File"));
        if (unreadable) {
            QCOMPARE(prompts->boxes[0].kind, QString("critical"));
            QVERIFY2(prompts->boxes[0].text.contains(bad), qPrintable(prompts->boxes[0].text));
            QCOMPARE(log()->count(), linesBefore);
        } else {
            QCOMPARE(prompts->boxes[0].text, QString("File can not be accepted!"));
            QVERIFY(lines().mid(linesBefore).contains("Open Error!"));
            QVERIFY(!lines().contains("File Loaded OK and file path:") ||
                    lines().lastIndexOf("File Loaded OK and file path:") < linesBefore);
        }
        // Nothing can start without an image, even when asked directly.
        dlg->startUpgrade();
        QVERIFY(!dlg->runInProgress());
    }

    void wholeRunReachesTheEnd() {
        const auto body = patternBody(100);
        writeFirmware(path("run.bin").toStdString(), body);
        open(path("run.bin"));
        QTRY_VERIFY(startButton()->isEnabled());

        for (int run = 1; run <= 2; ++run) {
            const int before = log()->count();
            QVERIFY(runOnce());
            const QStringList got = lines().mid(before);
            const QStringList expected{
                "Finding MIDI device...", "Success to find midi in out device!",    "Flash writing",
                "Update Complete!",       "Please turn off the power and restart!", "The End!"};
            QCOMPARE(got, expected);
            QCOMPARE(log()->currentRow(), log()->count() - 1);
            QCOMPARE(log()->selectedItems().size(), 1);
            QCOMPARE(progress()->maximum(), 4);
            QCOMPARE(progress()->value(), 4);
            QVERIFY(startButton()->isEnabled());
            QVERIFY(openButton()->isEnabled());
            QVERIFY(!cancelButton()->isEnabled());
            QCOMPARE(control<QLineEdit>("deviceVersion")->text(), QString("1.01"));
            QVERIFY(env->lastDevice != nullptr);
            QVERIFY(env->lastDevice->stats().complete);
            QCOMPARE(env->lastDevice->image(), body);
        }
        // One backend serves every run on the same API.
        QCOMPARE(env->apisAsked, std::vector<std::string>{"auto"});
    }

    void runInProgressLocksTheFileAndCancels() {
        loadGood();
        const QString other = firmware("other.bin", 56);
        env->gate.hold();
        startButton()->click();
        QVERIFY(!startButton()->isEnabled());
        QVERIFY(!openButton()->isEnabled());
        QVERIFY(cancelButton()->isEnabled());
        QTRY_VERIFY(lines().contains("Finding MIDI device..."));

        // Neither a load nor a drop gets in while the run holds the image.
        const int boxes = prompts->boxes.size();
        dlg->loadFile(other);
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(other)});
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton,
                              Qt::NoModifier);
        QCoreApplication::sendEvent(dlg.get(), &enter);
        QVERIFY(!enter.isAccepted());
        QCOMPARE(prompts->boxes.size(), boxes);
        QCOMPARE(progress()->maximum(), 4);

        QSignalSpy finished(dlg.get(), &CQuellonDlg::runFinished);
        cancelButton()->click();
        QVERIFY(finished.wait(kRunTimeoutMs));
        QCOMPARE(finished.first().first().toInt(), static_cast<int>(RunOutcome::Cancelled));
        QVERIFY(lines().contains("Upgrade cancelled."));
        QVERIFY(startButton()->isEnabled());
        QVERIFY(openButton()->isEnabled());
        QVERIFY(!cancelButton()->isEnabled());

        // A cancel that comes after its run has ended must not reach the next one.
        dlg->worker()->requestCancel();
        const int before = log()->count();
        QVERIFY(runOnce());
        QVERIFY(lines().mid(before).contains("Update Complete!"));
    }

    void closingDuringARunAsksFirst() {
        loadGood();
        env->gate.hold();
        startButton()->click();
        QTRY_VERIFY(lines().contains("Finding MIDI device..."));

        prompts->questionAnswer = false;
        dlg->close();
        QCOMPARE(prompts->questions,
                 QStringList{"Vantrel: An upgrade is in progress. Closing now leaves the device "
                             "waiting for data and it may need to be restarted. Close anyway?"});
        QVERIFY(dlg->isVisible());
        QVERIFY(dlg->worker()->isRunning());

        prompts->questionAnswer = true;
        dlg->close();
        QVERIFY(!dlg->isVisible());
        QVERIFY(dlg->worker()->isFinished());
        QVERIFY(!dlg->workerAbandoned());

        // The window is gone as far as reports go: they are dropped.
        const int count = log()->count();
        dlg->postLogLine("late");
        QCoreApplication::processEvents();
        QCOMPARE(log()->count(), count);
    }

    void aboutBoxOpensFromItsCommand_data() {
        QTest::addColumn<uint>("command");
        QTest::addColumn<bool>("opens");
        QTest::newRow("IDM_ABOUT") << 0x0010u << true;
        QTest::newRow("low bits set") << 0x001Fu << true;
        QTest::newRow("next command") << 0x0020u << false;
        QTest::newRow("close") << 0xF060u << false;
    }
    void aboutBoxOpensFromItsCommand() {
        QFETCH(uint, command);
        QFETCH(bool, opens);
        QString seen;
        // Local, so that it cannot fire after this test if no box came up.
        QTimer closer;
        closer.setSingleShot(true);
        if (opens) {
            connect(&closer, &QTimer::timeout, this, [&seen] {
                auto* about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
                if (!about) return;
                auto* text = about->findChild<QLabel*>("aboutText");
                auto* icon = about->findChild<QLabel*>("aboutIcon");
                seen =
                    about->windowTitle() + "|" + text->text() + "|" +
                    (icon->pixmap().isNull() || about->windowIcon().isNull() ? "no icon" : "icon");
                QTest::keyClick(about, Qt::Key_Escape);
            });
            closer.start(0);
        }
        QCOMPARE(dlg->onSysCommand(command), opens);
        QCOMPARE(seen, opens ? QString("About Quellon|Vantrel V1.1 |icon") : QString());
    }

    void aboutBoxClosesWithOkAndOpensAgain() {
        for (int i = 0; i < 2; ++i) {
            QApplication::setActiveWindow(dlg.get());
            QVERIFY(QTest::qWaitForWindowActive(dlg.get()));
            bool closed = false;
            QTimer closer;
            closer.setSingleShot(true);
            connect(&closer, &QTimer::timeout, this, [&closed] {
                auto* about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
                if (!about) return;
                about->findChild<QPushButton*>("aboutOk")->click();
                closed = true;
            });
            closer.start(0);
#ifdef Q_OS_WIN
            dlg->onSysCommand(IDM_ABOUT);
#else
            QTest::keyClick(dlg.get(), Qt::Key_F1);
#endif
            QVERIFY(closed);
        }
    }

    void enterAndEscape_data() {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("closes");
        QTest::newRow("Enter on the log list closes") << "log" << int(Qt::Key_Return) << true;
        QTest::newRow("Enter on a version box closes")
            << "fileVersion" << int(Qt::Key_Enter) << true;
        QTest::newRow("Escape closes") << "openFile" << int(Qt::Key_Escape) << true;
        QTest::newRow("Enter on Open File opens the file dialog")
            << "openFile" << int(Qt::Key_Return) << false;
    }
    void enterAndEscape() {
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(bool, closes);
        QApplication::setActiveWindow(dlg.get());
        QVERIFY(QTest::qWaitForWindowActive(dlg.get()));
        QWidget* target = dlg->findChild<QWidget*>(focus);
        target->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), target);
        QTest::keyClick(target, static_cast<Qt::Key>(key));
        QCOMPARE(!dlg->isVisible(), closes);
        QCOMPARE(prompts->openCalls, closes ? 0 : 1);
        QVERIFY(prompts->questions.isEmpty());
    }

    void logMenuCopiesAndSaves() {
        for (const char* line : {"first", "second", "third"}) dlg->postLogLine(line);
        QCoreApplication::processEvents();
        QCOMPARE(log()->currentRow(), 3);
        log()->item(2)->setSelected(true);
        log()->item(1)->setSelected(true);

        std::unique_ptr<QMenu> menu(dlg->createLogMenu(nullptr));
        auto action = [&menu](const char* text) {
            for (QAction* a : menu->actions())
                if (a->text() == QString::fromLatin1(text)) return a;
            qFatal("no action %s", text);
        };
        action("Copy")->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("first\nsecond\nthird"));
        action("Copy All")->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 QString("Please Open a bin file.\nfirst\nsecond\nthird"));

        prompts->saveAnswer = path("log.txt");
        action("Save Log...")->trigger();
        QFile saved(prompts->saveAnswer);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), QByteArray("Please Open a bin file.\nfirst\nsecond\nthird\n"));

        prompts->saveAnswer = path("no/such/dir/log.txt");
        action("Save Log...")->trigger();
        QCOMPARE(prompts->boxes.size(), 1);
        QCOMPARE(prompts->boxes[0].kind, QString("critical"));
    }

    void linesFromAnotherThreadKeepTheirOrder() {
        constexpr int kLines = 300;
        std::thread poster([this] {
            std::string text;
            for (int i = 0; i < kLines; ++i) {
                text = "line " + std::to_string(i);
                dlg->postLogLine(text);
                text = "overwritten";
            }
        });
        poster.join();
        QTRY_COMPARE(log()->count(), kLines + 1);
        for (int i = 0; i < kLines; ++i)
            QCOMPARE(log()->item(i + 1)->text(), QString("line %1").arg(i));
        QCOMPARE(log()->currentRow(), kLines);
    }

    void midiApiChoiceAppliesToTheNextRun() {
        std::unique_ptr<QMenu> menu(dlg->createWindowMenu(nullptr));
        QMenu* apis = nullptr;
        for (QAction* a : menu->actions())
            if (a->menu() && a->text() == "MIDI API") apis = a->menu();
        QVERIFY(apis);
        QStringList names;
        QString checked;
        for (QAction* a : apis->actions()) {
            names << a->text();
            if (a->isChecked()) checked = a->text();
        }
        QCOMPARE(names, (QStringList{"auto", "alsa", "jack"}));
        QCOMPARE(checked, QString("auto"));

        loadGood();
        env->failingApis.insert("jack");
        apis->actions().at(2)->trigger();
        QCOMPARE(dlg->midiApi(), QString("jack"));
        QVERIFY(runOnce());
        QCOMPARE(env->apisAsked.back(), std::string("jack"));
        QCOMPARE(lines().back(), QString("MIDI API \"jack\" cannot be used: not compiled in"));
        QVERIFY(startButton()->isEnabled());
        QVERIFY(openButton()->isEnabled());

        apis->actions().at(1)->trigger();
        QVERIFY(runOnce());
        QCOMPARE(env->apisAsked.back(), std::string("alsa"));
        QVERIFY(lines().contains("Update Complete!"));
    }

    void droppedBinFileOpens() {
        const QString file = firmware("dropped.bin", 56);
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(file)});
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton,
                              Qt::NoModifier);
        QCoreApplication::sendEvent(dlg.get(), &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(dlg.get(), &drop);
        QTRY_VERIFY(startButton()->isEnabled());
        QCOMPARE(lines().mid(lines().size() - 2, 1), QStringList{file});

        QMimeData text;
        text.setUrls({QUrl::fromLocalFile(path("notes.txt"))});
        QDragEnterEvent other(QPoint(10, 10), Qt::CopyAction, &text, Qt::LeftButton,
                              Qt::NoModifier);
        QCoreApplication::sendEvent(dlg.get(), &other);
        QVERIFY(!other.isAccepted());
    }

    void throughputText_data() {
        QTest::addColumn<qulonglong>("packets");
        QTest::addColumn<qlonglong>("elapsedMs");
        QTest::addColumn<qulonglong>("remaining");
        QTest::addColumn<QString>("text");
        QTest::newRow("too early to tell") << 10ull << 100ll << 10ull << QString();
        QTest::newRow("nothing written yet") << 0ull << 5000ll << 10ull << QString();
        QTest::newRow("a second left, rounded up")
            << 100ull << 1000ll << 1ull << "2800 bytes/s, 0:01 left";
        QTest::newRow("done") << 50ull << 1000ll << 0ull << "1400 bytes/s, 0:00 left";
        QTest::newRow("hours") << 10ull << 1000ll << 36610ull << "280 bytes/s, 1:01:01 left";
    }
    void throughputText() {
        QFETCH(qulonglong, packets);
        QFETCH(qlonglong, elapsedMs);
        QFETCH(qulonglong, remaining);
        QFETCH(QString, text);
        QCOMPARE(vantrel::throughputText(packets, elapsedMs, remaining), text);
    }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
