#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>

#include "app/dialog_presenter.h"

class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QMimeData;
class QProgressBar;
class QPushButton;

namespace vantrel {

class LogList;
class Prompts;
class ThroughputLabel;

// The main window on Qt: Open File, Start, Cancel, the log, the progress bar
// and the version boxes. What it shows and when is the presenter's; this
// draws it, asks the user through Prompts and forwards clicks, keys and drops.
class CQuellonDlg final : public QDialog, private DialogView, private UiWaker {
    Q_OBJECT
public:
    CQuellonDlg(RunEnvironment& env, Prompts& prompts, QWidget* parent = nullptr);
    ~CQuellonDlg() override;

    // Where the engine, the loader and the input handler report.
    StatusSink& status() { return presenter_.status(); }

    // The rest of Open File once a file has been chosen (also for a dropped
    // file and one named on the command line).
    LoadOutcome loadFile(const QString& path);
    // What the Start button does; false when there is nothing to start.
    bool startUpgrade() { return presenter_.startUpgrade(); }
    // A system command; IDM_ABOUT, whatever its low four bits, opens the About
    // box. False for every other command, which the platform handles.
    bool onSysCommand(unsigned command) { return presenter_.onSysCommand(command); }
    void showAbout() override;

    bool runInProgress() const { return presenter_.runInProgress(); }
    CRunUpgrade* worker() const { return presenter_.worker(); }
    const LoadedImage* loadedImage() const { return presenter_.loadedImage(); }
    QString midiApi() const { return QString::fromStdString(presenter_.midiApi()); }
    void setMidiApi(const QString& api) { presenter_.setMidiApi(api.toStdString()); }
    bool verifyAfterUpdate() const { return presenter_.verifyAfterUpdate(); }
    QString pinnedOutput() const { return QString::fromStdString(presenter_.pinnedOutput()); }
    void setVerifyAfterUpdate(bool verify) { presenter_.setVerifyAfterUpdate(verify); }
    // The window's context menu; the caller owns it.
    QMenu* createWindowMenu(QWidget* parent);
    bool workerAbandoned() const { return presenter_.workerAbandoned(); }

    void done(int result) override;

signals:
    // Every line the log list gets, the window's own and the reported ones.
    void logLineAdded(const QString& line);
    // `outcome` is a RunOutcome, or -1 when no run could start.
    void runFinished(int outcome);

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    // DialogView
    void appendLogLine(const std::string& line, bool select) override;
    void setProgress(const ProgressView& progress) override;
    void setRateText(const std::string& text) override;
    void setBoxText(TextBox box, const std::string& text) override;
    void setEnabled(Control control, bool enabled) override;
    std::optional<std::filesystem::path> chooseFile(const std::filesystem::path& folder) override;
    void showBox(BoxKind kind, const std::string& caption, const std::string& text) override;
    bool ask(const std::string& caption, const std::string& text) override;
    void dismissQuestion() override;
    void runEnded(int outcome) override { emit runFinished(outcome); }
    // UiWaker: the reports are drained from the window's own event loop.
    void wake() override;

    void buildControls();
    QString droppedFile(const QMimeData* mime) const;

    RunEnvironment& env_;
    Prompts& prompts_;
    QIcon icon_;
    bool aboutInstalled_ = false;

    QLineEdit* deviceVersion_ = nullptr;
    QLineEdit* fileVersion_ = nullptr;
    QPushButton* openFile_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QLabel* descriptionLabel_ = nullptr;
    QLineEdit* description_ = nullptr;
    QProgressBar* progress_ = nullptr;
    ThroughputLabel* throughput_ = nullptr;
    LogList* log_ = nullptr;
    QAction* aboutAction_ = nullptr;

    // Last: it stops the worker before the controls go.
    DialogPresenter presenter_;
};

}  // namespace vantrel
