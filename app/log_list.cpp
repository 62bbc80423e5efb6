#include "app/log_list.h"

#include <QAction>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QMenu>
#include <QStyle>

#include <exception>
#include <memory>

#include "app/native_path.h"
#include "app/prompts.h"
#include "image/file_error.h"
#include "image/output_file.h"

namespace vantrel {

namespace {
constexpr char kTextFilter[] = "Text Files (*.txt);;All Files (*)";
}  // namespace

LogList::LogList(Prompts& prompts, QWidget* parent) : QListWidget(parent), prompts_(prompts) {
    setObjectName("log");
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Like the platform's list box: a scroll bar once the lines outgrow the list.
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // A long path is cut at the right edge, not shortened with an ellipsis;
    // the tool tip has it whole.
    setTextElideMode(Qt::ElideNone);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QListWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        std::unique_ptr<QMenu> menu(createMenu(this));
        menu->exec(viewport()->mapToGlobal(pos));
    });

    auto* copy = new QAction(tr("Copy"), this);
    copy->setShortcut(QKeySequence::Copy);
    copy->setShortcutContext(Qt::WidgetShortcut);
    connect(copy, &QAction::triggered, this, &LogList::copySelectedLines);
    addAction(copy);
}

QListWidgetItem* LogList::append(const QString& line) {
    auto* item = new QListWidgetItem(line, this);
    // Measured against the room left once the scroll bar shows, whether it
    // shows yet or not: from the list's own geometry, which holds before the
    // window is first shown, unlike the viewport's.
    const int room =
        contentsRect().width() - style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    if (sizeHintForIndex(indexFromItem(item)).width() > room) item->setToolTip(line);
    emit lineAdded(line);
    return item;
}

void LogList::appendOwnLine(const QString& line) {
    append(line);
}

void LogList::addReportedLine(const QString& line) {
    QListWidgetItem* item = append(line);
    setCurrentItem(item, QItemSelectionModel::ClearAndSelect);
    scrollToItem(item);
}

QStringList LogList::lines() const {
    QStringList out;
    out.reserve(count());
    for (int row = 0; row < count(); ++row) out << item(row)->text();
    return out;
}

QMenu* LogList::createMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    QAction* copy = menu->addAction(tr("Copy"), this, &LogList::copySelectedLines);
    copy->setEnabled(!selectedItems().isEmpty());
    menu->addAction(tr("Copy All"), this, &LogList::copyAllLines);
    menu->addAction(tr("Save Log..."), this, &LogList::saveLog);
    return menu;
}

void LogList::copySelectedLines() {
    QStringList picked;
    // In list order, not in the order the lines were picked.
    for (int row = 0; row < count(); ++row)
        if (item(row)->isSelected()) picked << item(row)->text();
    if (!picked.isEmpty()) QGuiApplication::clipboard()->setText(picked.join('\n'));
}

void LogList::copyAllLines() {
    QGuiApplication::clipboard()->setText(lines().join('\n'));
}

void LogList::saveLog() {
    const QString proposed = saveFolder_.isEmpty()
                                 ? QString::fromLatin1(kSaveLogName)
                                 : QDir(saveFolder_).filePath(QString::fromLatin1(kSaveLogName));
    const QString path = prompts_.getSaveFileName(window(), tr("Save Log"), proposed,
                                                  QString::fromLatin1(kTextFilter));
    if (path.isEmpty()) return;
    QByteArray text;
    for (const QString& line : lines()) text += line.toUtf8() + '\n';
    // The programs' one writer: an earlier file stays whole when the write
    // fails part-way, and only a regular file is ever replaced, keeping its
    // mode and owner.
    const std::filesystem::path target = toFilesystemPath(path);
    try {
        checkOutputTarget(target, true, {});
        AtomicFile file(target);
        file.stream().write(text.constData(), text.size());
        file.commit();
    } catch (const FileError& e) {
        prompts_.critical(
            window(), tr("Save Log"),
            tr("Cannot write '%1': %2")
                .arg(QDir::toNativeSeparators(path), QString::fromStdString(e.cause())));
    } catch (const std::exception& e) {
        prompts_.critical(window(), tr("Save Log"), QString::fromStdString(e.what()));
    }
}

}  // namespace vantrel
