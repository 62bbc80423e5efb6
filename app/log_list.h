#pragma once

#include <QListWidget>
#include <QString>
#include <QStringList>

class QMenu;

namespace vantrel {

class Prompts;

inline constexpr char kSaveLogName[] = "vantrel-log.txt";

// The window's log. Lines are only ever appended; a line too wide for the
// list shows whole as its tool tip, since the list scrolls only up and down.
// Its menu copies the selected lines or all of them, or saves them to a file.
class LogList final : public QListWidget {
    Q_OBJECT
public:
    LogList(Prompts& prompts, QWidget* parent);

    // One of the window's own lines: the selection does not move.
    void appendOwnLine(const QString& line);
    // A reported line: selected and scrolled into view, so the newest is shown.
    void addReportedLine(const QString& line);
    QStringList lines() const;

    // The folder Save Log starts in.
    void setSaveFolder(const QString& folder) { saveFolder_ = folder; }
    // The log's menu; the caller owns it.
    QMenu* createMenu(QWidget* parent);

    void copySelectedLines();
    void copyAllLines();
    void saveLog();

signals:
    void lineAdded(const QString& line);

private:
    QListWidgetItem* append(const QString& line);

    Prompts& prompts_;
    QString saveFolder_;
};

}  // namespace vantrel
