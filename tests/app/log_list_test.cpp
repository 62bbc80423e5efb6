/*
 * Qt tests of the window's log list, driven through WindowFixture. Lines posted to the fixture's
 * status show only once the event queue is processed. The list's context menu comes from
 * createMenu, and its actions are triggered by their text. The fixture's prompts object stands in
 * for the save dialog and the message boxes: it records the proposed name and filter and returns
 * saveAnswer as the chosen path. Each slot gets a fresh fixture from init and gives it up in
 * cleanup.
 */
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QScrollBar>

#include "window_fixture.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace vantrel;
using namespace vantrel::test;

// The window's log: what shows, what can be read whole, copied and saved.
class LogListTest : public QObject {
    Q_OBJECT

private:
    WindowFixture f;

    // Matches an action by its exact text; an unknown text ends the whole run through qFatal
    // instead of returning null.
    QAction* action(QMenu& menu, const char* text) {
        for (QAction* a : menu.actions())
            if (a->text() == QString::fromLatin1(text)) return a;
        qFatal("no action %s", text);
    }

private slots:
    void init() { QVERIFY(f.setUp()); }
    void cleanup() { f.tearDown(); }

    void aLineTooWideToShowHasItWholeAsItsToolTip() {
        const QString longPath = "/" + QString("very-long-folder-name/").repeated(12) + "image.bin";
        f.status().postLogLine("short");
        f.status().postLogLine(longPath.toStdString());
        // Posted lines reach the list only once queued events run.
        QCoreApplication::processEvents();
        LogList* log = f.log();
        // Row 0 is the startup line, so the posted lines are rows 1 and 2; the short one fits, so
        // it gets no tool tip.
        QCOMPARE(log->item(1)->toolTip(), QString());
        QCOMPARE(log->item(2)->toolTip(), longPath);
        // Still cut at the right edge: the list scrolls only up and down.
        QCOMPARE(log->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(log->textElideMode(), Qt::ElideNone);
    }

    void theScrollBarShowsOnlyOnceTheLinesOutgrowTheList() {
        LogList* log = f.log();
        QCOMPARE(log->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
        // QTRY_VERIFY retries until the condition holds or times out, since the bar's visibility
        // follows a layout pass that may not have run yet.
        QTRY_VERIFY(!log->verticalScrollBar()->isVisible());
        for (int i = 0; i < 100; ++i) f.status().postLogLine("line " + std::to_string(i));
        QCoreApplication::processEvents();
        QTRY_VERIFY(log->verticalScrollBar()->isVisible());
        // The newest line is the one in view.
        QCOMPARE(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum());
    }

    void menuCopiesAndSaves() {
        for (const char* line : {"first", "second", "third"}) f.status().postLogLine(line);
        QCoreApplication::processEvents();
        LogList* log = f.log();
        // The startup line plus three posted lines: the newest, row 3, is current and selected.
        QCOMPARE(log->currentRow(), 3);
        log->item(2)->setSelected(true);
        // Selected out of row order on purpose: Copy still joins rows 1 to 3 in row order.
        log->item(1)->setSelected(true);

        std::unique_ptr<QMenu> menu(log->createMenu(nullptr));
        action(*menu, "Copy")->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("first\nsecond\nthird"));
        action(*menu, "Copy All")->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 QString("Please Open a bin file.\nfirst\nsecond\nthird"));

        // The fake save dialog returns this path as the user's choice.
        f.prompts->saveAnswer = f.path("log.txt");
        action(*menu, "Save Log...")->trigger();
        QCOMPARE(f.prompts->saveProposed, QString("vantrel-log.txt"));
        QVERIFY(f.prompts->saveFilter.startsWith("Text Files (*.txt)"));
        QFile saved(f.prompts->saveAnswer);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        // Unlike the clipboard text, the saved file ends every line, the last one included, with a
        // newline.
        QCOMPARE(saved.readAll(), QByteArray("Please Open a bin file.\nfirst\nsecond\nthird\n"));

        // A folder that does not exist makes the save fail with one critical box naming the chosen
        // path.
        f.prompts->saveAnswer = f.path("no/such/dir/log.txt");
        action(*menu, "Save Log...")->trigger();
        QCOMPARE(f.prompts->boxes.size(), 1);
        QCOMPARE(f.prompts->boxes[0].kind, QString("critical"));
        QVERIFY(f.prompts->boxes[0].text.contains(f.prompts->saveAnswer));

#ifndef _WIN32
        // Only a regular file is ever replaced: a FIFO stays one, unopened.
        f.prompts->saveAnswer = f.path("fifo.txt");
        QCOMPARE(mkfifo(f.prompts->saveAnswer.toLocal8Bit().constData(), 0600), 0);
        action(*menu, "Save Log...")->trigger();
        QCOMPARE(f.prompts->boxes.size(), 2);
        QVERIFY(f.prompts->boxes[1].text.contains("a FIFO"));
        // isFile is false for a FIFO, so the path was not replaced by a regular file.
        QVERIFY(QFileInfo(f.prompts->saveAnswer).isFile() == false);
#endif
    }

    void saveProposesTheFolderOfTheLastFile() {
        f.loadGood();
        // Only the proposed name is checked here; after loadGood it sits in the loaded file's
        // folder instead of being a bare name.
        f.prompts->saveAnswer.clear();
        std::unique_ptr<QMenu> menu(f.log()->createMenu(nullptr));
        action(*menu, "Save Log...")->trigger();
        QCOMPARE(f.prompts->saveProposed, QDir(f.dir->path()).filePath("vantrel-log.txt"));
    }
};

QTEST_MAIN(LogListTest)
#include "log_list_test.moc"
