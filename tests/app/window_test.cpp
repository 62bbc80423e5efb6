/*
 * Checks the window from the moment it shows: its starting state and layout, loading files through
 * the Open File button or a drop, and refused and unreadable files. It also covers the About box,
 * Enter and Escape, and the window menu. Each test gets a fresh fixture window, and files are
 * written to the fixture's folder. FakePrompts answers the file dialog with a queued path and
 * records message boxes, questions and dialog calls. Timing checks read the virtual clock, where
 * choosing a file costs kFileChosenPause and each posted loader line costs kLogLinePause.
 */
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QTimer>
#include <QUrl>

#include "app/about_dlg.h"
#include "app/dialog_units.h"
#include "app/run_upgrade.h"
#include "app/system_menu.h"
#include "engine/status.h"
#include "window_fixture.h"

using namespace vantrel;
using namespace vantrel::test;

// The window as it starts, opening files, and its keys and About box.
class WindowTest : public QObject {
    Q_OBJECT

private:
    WindowFixture f;

private slots:
    void init() { QVERIFY(f.setUp()); }
    void cleanup() { f.tearDown(); }

    void startsWithOneLineAndNoWorker() {
        auto& dlg = f.dlg;
        QCOMPARE(dlg->windowTitle(), QString("Vantrel"));
        QCOMPARE(f.lines(), QStringList{"Please Open a bin file."});
        QVERIFY(f.log()->selectedItems().isEmpty());
        QVERIFY(!f.startButton()->isEnabled());
        QVERIFY(!f.cancelButton()->isEnabled());
        QVERIFY(f.openButton()->isEnabled());
        QVERIFY(dlg->worker() == nullptr);
        QVERIFY(f.description()->isHidden());
        QVERIFY(f.control<QLabel>("descriptionLabel")->isHidden());
        QVERIFY(f.control<QLineEdit>("deviceVersion")->text().isEmpty());
        QVERIFY(f.control<QLineEdit>("deviceVersion")->isReadOnly());
        // Before any file is loaded the bar has a range of 100 and shows no text.
        QCOMPARE(f.progress()->maximum(), 100);
        QVERIFY(!f.progress()->isTextVisible());
        for (auto* button : dlg->findChildren<QPushButton*>()) {
            // No button is a default one, so Enter is left to the window, as enterAndEscape
            // checks.
            QVERIFY2(!button->autoDefault() && !button->isDefault(), qPrintable(button->text()));
        }

        // Not resizable, no maximise button, laid out in dialog units.
        const DialogUnits units(dlg->fontMetrics());
        QCOMPARE(dlg->minimumSize(), dlg->maximumSize());
        // The size is 318 by 212 dialog units, turned into pixels from the window's font metrics.
        QCOMPARE(dlg->size(), units.toPixels(318, 212));
        QVERIFY(!(dlg->windowFlags() & Qt::WindowMaximizeButtonHint));
        QCOMPARE(f.log()->geometry(), units.toPixels(DluRect{7, 99, 304, 106}));

        QStringList texts;
        for (auto* label : dlg->findChildren<QLabel*>())
            if (!label->text().isEmpty()) texts << label->text();
        texts.sort();
        // Label texts are compared exactly as the window shows them.
        QCOMPARE(texts, (QStringList{"Device Firmware Ver:", "File Descripe:", "File Ver:", "LOG:",
                                     "Pregress:", "Step 1:", "Step 2:"}));

        QStringList tabOrder;
        QWidget* w = f.control<QLineEdit>("deviceVersion");
        // Walks the focus chain once round from deviceVersion, keeping only widgets that take
        // focus from Tab.
        do {
            if (w->focusPolicy() & Qt::TabFocus) tabOrder << w->objectName();
            w = w->nextInFocusChain();
        } while (w != f.control<QLineEdit>("deviceVersion"));
        QCOMPARE(tabOrder, (QStringList{"deviceVersion", "fileVersion", "openFile", "start",
                                        "cancel", "description", "log"}));
    }

    void cancellingTheFileDialogChangesNothing() {
        // No answer is queued, so the file dialog returns nothing. The call is still recorded with
        // its filter and an empty start folder.
        f.openButton()->click();
        QCOMPARE(f.prompts->openCalls, 1);
        QCOMPARE(f.prompts->openFilter, QString("Bin Files (*.bin);;All Files (*)"));
        QVERIFY(f.prompts->openFolder.isEmpty());
        QCoreApplication::processEvents();
        QVERIFY(f.dlg->worker() == nullptr);
        QCOMPARE(f.lines(), QStringList{"Please Open a bin file."});
        QVERIFY(!f.startButton()->isEnabled());
        QVERIFY(f.prompts->boxes.isEmpty());
    }

    void acceptedLoad_data() {
        QTest::addColumn<qulonglong>("bodySize");
        QTest::addColumn<int>("packets");
        // Packets hold 28 bytes, so 1 byte is one packet and 29 bytes are a full packet plus a
        // 1-byte one. 65,536 packets is one more than a 16-bit count holds.
        QTest::newRow("one byte, one packet") << 1ull << 1;
        QTest::newRow("29 bytes: a short last packet") << 29ull << 2;
        QTest::newRow("2,341 packets") << 2341ull * 28 << 2341;
        QTest::newRow("65,536 packets: past the 16-bit range") << 65536ull * 28 << 65536;
    }
    void acceptedLoad() {
        QFETCH(qulonglong, bodySize);
        QFETCH(int, packets);
        const QString file = f.firmware("a.bin", bodySize);

        // The pause before the load is on the run's clock: exactly 100 ms,
        // and an accepted file posts no line, so nothing more.
        auto before = f.env->virtualClock.now();
        f.open(file);
        QCOMPARE(f.env->virtualClock.now() - before, Clock::Duration(kFileChosenPause));
        CRunUpgrade* worker = f.dlg->worker();
        QVERIFY(worker != nullptr);

        QCOMPARE(f.prompts->boxes.size(), 1);
        QCOMPARE(f.prompts->boxes[0].caption, QString("Open File"));
        QCOMPARE(f.prompts->boxes[0].text, QString("File Loaded OK!"));
        // The loader's last three lines name the file in native separators and ask for Start.
        QCOMPARE(f.lines().mid(f.lines().size() - 3),
                 (QStringList{"File Loaded OK and file path:", QDir::toNativeSeparators(file),
                              "Please click 'Start' button."}));
        QVERIFY2(f.log()->selectedItems().isEmpty(), "the window's own lines move no selection");
        QCOMPARE(f.progress()->maximum(), packets);
        QCOMPARE(f.progress()->value(), 0);
        QCOMPARE(f.progress()->text(), QString("0 / %1 packets").arg(packets));
        QVERIFY(f.startButton()->isEnabled());
        // The default version "123" shows as V1.23 in both the version and the description.
        QCOMPARE(f.fileVersion()->text(), QString("V1.23"));
        QCOMPARE(f.description()->text(), QString("ABCDE,V1.23,Firmware,no init"));

        // A second file reuses the worker, pauses again, and the next file
        // dialog starts in the folder the last file came from.
        before = f.env->virtualClock.now();
        f.open(f.firmware("b.bin", 28));
        QCOMPARE(f.env->virtualClock.now() - before, Clock::Duration(kFileChosenPause));
        QCOMPARE(f.dlg->worker(), worker);
        QCOMPARE(f.progress()->maximum(), 1);
        QCOMPARE(f.prompts->openFolder, QFileInfo(file).absolutePath());
    }

    // After a file that is refused or cannot be read, nothing on screen still
    // describes the image it dropped, and nothing can start.
    void badFileAfterAcceptedOneForgetsIt_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("refused: not a firmware file") << "refused";
        QTest::newRow("unreadable: no such file") << "unreadable";
        QTest::newRow("unreadable: a folder") << "folder";
    }
    void badFileAfterAcceptedOneForgetsIt() {
        QFETCH(QString, kind);
        f.loadGood(100);
        // The position is set to 2 with the accepted file, so the checks below show that the bad
        // file resets it.
        f.status().postProgressPos(2);
        QCoreApplication::processEvents();
        QCOMPARE(f.progress()->value(), 2);
        f.prompts->boxes.clear();
        const int linesBefore = f.log()->count();

        // The three kinds of bad path are a path that does not exist, a file of plain text, and a
        // folder under the file's name.
        QString bad = f.path("bad.bin");
        if (kind == "refused") bad = f.writeFile("bad.bin", "this is not a firmware image at all");
        if (kind == "folder") QVERIFY(QDir(f.dir->path()).mkdir("bad.bin"));
        const auto before = f.env->virtualClock.now();
        f.open(bad);

        QVERIFY(!f.startButton()->isEnabled());
        QVERIFY(f.dlg->loadedImage() == nullptr);
        // Every control that described the dropped image is emptied, and the bar returns to its
        // starting range of 100 with no text.
        QCOMPARE(f.fileVersion()->text(), QString());
        QCOMPARE(f.description()->text(), QString());
        QCOMPARE(f.progress()->maximum(), 100);
        QCOMPARE(f.progress()->value(), 0);
        QVERIFY(!f.progress()->isTextVisible());
        QCOMPARE(f.throughput()->text(), QString());
        QCOMPARE(f.prompts->boxes.size(), 1);
        QCOMPARE(f.prompts->boxes[0].caption, QString("Open File"));
        const QStringList added = f.lines().mid(linesBefore);
        // Every line the loader posted paused 1 ms on the same clock.
        QCOMPARE(f.env->virtualClock.now() - before,
                 Clock::Duration(kFileChosenPause) + added.size() * kLogLinePause);
        if (kind == "refused") {
            QCOMPARE(f.prompts->boxes[0].text, QString("File can not be accepted!"));
            QCOMPARE(added.value(0), QString("Open Error!"));
            QVERIFY(!added.contains("File Loaded OK and file path:"));
        } else {
            QCOMPARE(f.prompts->boxes[0].kind, QString("critical"));
            const QString text = f.prompts->boxes[0].text;
            QVERIFY2(text.contains(QDir::toNativeSeparators(bad)), qPrintable(text));
            QVERIFY(added.isEmpty());
        }
        // Nothing can start without an image, even when asked directly.
        QVERIFY(!f.dlg->startUpgrade());
        // No run is marked as in progress either.
        QVERIFY(!f.dlg->runInProgress());
    }

    // A file refused only for its empty body shows its own texts first; they stay.
    void trailerOnlyFileKeepsItsOwnTexts() {
        f.loadGood(100);
        // A body of 0 bytes with version "456" is refused. Its texts V4.56 still stay, while the
        // bar returns to range 100 without text.
        f.open(f.firmware("empty.bin", 0, "456"));
        QVERIFY(!f.startButton()->isEnabled());
        QCOMPARE(f.fileVersion()->text(), QString("V4.56"));
        QCOMPARE(f.description()->text(), QString("ABCDE,V4.56,Firmware,no init"));
        QCOMPARE(f.progress()->maximum(), 100);
        QVERIFY(!f.progress()->isTextVisible());
    }

    void aPathOutsideAsciiIsNamedWholeInTheErrorBox() {
        // A missing file whose name has characters outside ASCII.
        const QString missing = f.path("f\u00FCr-\u4E2D\u6587.bin");
        f.open(missing);
        QCOMPARE(f.prompts->boxes.size(), 1);
        QVERIFY2(f.prompts->boxes[0].text.contains(QDir::toNativeSeparators(missing)),
                 qPrintable(f.prompts->boxes[0].text));

        const QString good = f.firmware("\u00E9t\u00E9.bin", 30);
        f.open(good);
        QVERIFY(f.startButton()->isEnabled());
        QVERIFY(f.lines().contains(QDir::toNativeSeparators(good)));
    }

    void droppedBinFileOpens() {
        const QString file = f.firmware("dropped.bin", 56);
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(file)});
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton,
                              Qt::NoModifier);
        QCoreApplication::sendEvent(f.dlg.get(), &enter);
        // A .bin file is accepted at drag enter.
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(f.dlg.get(), &drop);
        // Waits until the dropped file is loaded; its path is then the second-to-last log line.
        QTRY_VERIFY(f.startButton()->isEnabled());
        QCOMPARE(f.lines().mid(f.lines().size() - 2, 1), QStringList{file});

        QMimeData text;
        text.setUrls({QUrl::fromLocalFile(f.path("notes.txt"))});
        QDragEnterEvent other(QPoint(10, 10), Qt::CopyAction, &text, Qt::LeftButton,
                              Qt::NoModifier);
        QCoreApplication::sendEvent(f.dlg.get(), &other);
        // A file not ending in .bin is refused already at drag enter.
        QVERIFY(!other.isAccepted());
    }

    void aboutBoxOpensFromItsCommand_data() {
        QTest::addColumn<uint>("command");
        QTest::addColumn<bool>("opens");
        // IDM_ABOUT and the same value with its low bits set open the box; the next command value
        // and the close command do not.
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
                // The timer fires inside the About box's modal loop, if a box came up, so the box
                // is the active modal widget. The handler records its title, text and icon, then
                // closes it with Escape.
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
        // onSysCommand returns true only for the commands that opened the box.
        QCOMPARE(f.dlg->onSysCommand(command), opens);
        QCOMPARE(seen, opens ? QString("About Quellon|Vantrel V1.1 |icon") : QString());
    }

    void aboutBoxClosesWithOkAndOpensAgain() {
        // Runs twice, to show the box opens again after OK closed it.
        for (int i = 0; i < 2; ++i) {
            QApplication::setActiveWindow(f.dlg.get());
            QVERIFY(QTest::qWaitForWindowActive(f.dlg.get()));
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
            // When the About entry is in the window menu it is reached with F1; otherwise it comes
            // from the system command.
            if (aboutInContextMenu())
                QTest::keyClick(f.dlg.get(), Qt::Key_F1);
            else
                f.dlg->onSysCommand(IDM_ABOUT);
            QVERIFY(closed);
        }
    }

    void enterAndEscape_data() {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("closes");
        // Enter on a list or edit box closes the window, and so does Escape. Enter on Open File
        // clicks it instead and opens the file dialog.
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
        QApplication::setActiveWindow(f.dlg.get());
        QVERIFY(QTest::qWaitForWindowActive(f.dlg.get()));
        QWidget* target = f.dlg->findChild<QWidget*>(focus);
        target->setFocus();
        // QTRY is used because the focus may change only once events are processed.
        QTRY_COMPARE(QApplication::focusWidget(), target);
        QTest::keyClick(target, static_cast<Qt::Key>(key));
        QCOMPARE(!f.dlg->isVisible(), closes);
        // The file dialog opens only in the Open File case. No close question is asked, since no
        // run is in progress.
        QCOMPARE(f.prompts->openCalls, closes ? 0 : 1);
        QVERIFY(f.prompts->questions.isEmpty());
    }

    void windowMenuOffersTheMidiApis() {
        // The menu is created with no parent and deleted by the unique_ptr.
        std::unique_ptr<QMenu> menu(f.dlg->createWindowMenu(nullptr));
        QMenu* apis = nullptr;
        bool about = false;
        for (QAction* a : menu->actions()) {
            if (a->menu() && a->text() == "MIDI API") apis = a->menu();
            if (a->text() == "About Vantrel(&A)...") about = true;
        }
        QVERIFY(apis);
        QCOMPARE(about, aboutInContextMenu());
        QStringList names;
        QString checked;
        for (QAction* a : apis->actions()) {
            names << a->text();
            if (a->isChecked()) checked = a->text();
        }
        QCOMPARE(names, (QStringList{"auto", "alsa", "jack"}));
        QCOMPARE(checked, QString("auto"));
        // The third entry is jack, and triggering it changes midiApi.
        apis->actions().at(2)->trigger();
        QCOMPARE(f.dlg->midiApi(), QString("jack"));
    }

    void windowMenuOffersTheOutputsAndVerify() {
        std::unique_ptr<QMenu> menu(f.dlg->createWindowMenu(nullptr));
        QMenu* outputs = nullptr;
        QAction* verify = nullptr;
        for (QAction* a : menu->actions()) {
            if (a->menu() && a->text() == "Device output") outputs = a->menu();
            if (a->text() == "Verify after the update") verify = a;
        }
        QVERIFY(outputs);
        QVERIFY(verify);
        QStringList names;
        for (QAction* a : outputs->actions())
            if (!a->isSeparator()) names << a->text();
        QCOMPARE(names, (QStringList{"Any (the first device of the file's model that answers)", "sim"}));
        // The Any entry is checked at start. Triggering the last entry pins the output to sim.
        QVERIFY(outputs->actions().first()->isChecked());
        outputs->actions().last()->trigger();
        QCOMPARE(f.dlg->pinnedOutput(), QString("sim"));
        // Triggering the verify entry flips its setting, whatever it was before.
        const bool was = f.dlg->verifyAfterUpdate();
        verify->trigger();
        QCOMPARE(f.dlg->verifyAfterUpdate(), !was);
    }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
