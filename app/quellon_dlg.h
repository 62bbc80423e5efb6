#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>

#include "app/window_status.h"
#include "engine/loaded_image.h"

class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QMimeData;
class QProgressBar;
class QPushButton;

namespace vantrel {

class CRunUpgrade;
class LogList;
class Prompts;
class RunEnvironment;
class ThroughputLabel;

inline constexpr char kMainCaption[] = "Vantrel";
inline constexpr char kBinFilter[] = "Bin Files (*.bin)";
inline constexpr char kAllFilesFilter[] = "All Files (*)";
inline constexpr char kOpenFileCaption[] = "Open File";
inline constexpr char kFirstLine[] = "Please Open a bin file.";
inline constexpr char kLoadedBox[] = "File Loaded OK!";
inline constexpr char kRefusedBox[] = "File can not be accepted!";
inline constexpr char kLoadedLine[] = "File Loaded OK and file path:";
inline constexpr char kClickStartLine[] = "Please click 'Start' button.";
inline constexpr char kCloseDuringRun[] =
    "An upgrade is in progress. Closing now leaves the device waiting for data and it may "
    "need to be restarted. Close anyway?";
inline constexpr char kProgressFormat[] = "%v / %m packets";

// Made every time a file is chosen, before it is loaded.
inline constexpr std::chrono::milliseconds kFileChosenPause{100};
// How long closing waits for a cancelled run to wind up.
inline constexpr std::chrono::milliseconds kWorkerStopTimeout{5000};
// And then for the worker's thread to end.
inline constexpr std::chrono::milliseconds kWorkerFinishGrace{1000};

enum class LoadOutcome {
    Accepted,
    Refused,     // not a firmware file the device can take
    Unreadable,  // the file could not be opened or read
    NotNow,      // a run is under way, or the window is closing
};

// The main window: Open File, Start, Cancel, the log, the progress bar and
// the version boxes. The engine reports to it through status(), from any thread.
class CQuellonDlg final : public QDialog, private StatusDisplay {
    Q_OBJECT
public:
    CQuellonDlg(RunEnvironment& env, Prompts& prompts, QWidget* parent = nullptr);
    ~CQuellonDlg() override;

    // Where the engine, the loader and the input handler report.
    StatusSink& status() { return status_; }

    // The rest of Open File once a file has been chosen (also for a dropped
    // file and one named on the command line).
    LoadOutcome loadFile(const QString& path);
    // What the Start button does; false when there is nothing to start.
    bool startUpgrade();
    // A system command; IDM_ABOUT, whatever its low four bits, opens the About
    // box. False for every other command, which the platform handles.
    bool onSysCommand(unsigned command);
    void showAbout();

    // From the Start click until the run it asked for has ended.
    bool runInProgress() const { return pendingRuns_ > 0; }
    CRunUpgrade* worker() const { return worker_.get(); }
    // The accepted file Start writes; none before one or after a refused one.
    const LoadedImage* loadedImage() const { return image_.get(); }
    QString midiApi() const { return midiApi_; }
    void setMidiApi(const QString& api) { midiApi_ = api; }
    // The window's context menu; the caller owns it.
    QMenu* createWindowMenu(QWidget* parent);
    // True when closing could not stop the worker in time: it still uses
    // this window, so the process must end without destroying it.
    bool workerAbandoned() const { return workerAbandoned_; }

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
    // StatusDisplay: the reports, on the window's thread.
    void addLogLine(const QString& line) override;
    void setProgressRange(std::uint32_t upper) override;
    void setProgressPos(std::uint32_t pos) override;
    void setFileVersion(const QString& text) override;
    void setDescription(const QString& text) override;
    void setDeviceVersion(const QString& text) override;
    void setStartEnabled(bool enabled) override;

    void buildControls();
    void openFileClicked();
    void cancelClicked();
    void onWorkerRunFinished(int outcome);
    void ensureWorker();
    void stopWorker();
    // After a file that dropped the image: nothing on screen may still
    // describe it, and nothing can start.
    void forgetDroppedImage();
    QString droppedFile(const QMimeData* mime) const;

    RunEnvironment& env_;
    Prompts& prompts_;
    std::shared_ptr<const LoadedImage> image_;
    WindowStatus status_;
    QIcon icon_;
    std::unique_ptr<CRunUpgrade> worker_;
    QString midiApi_ = QStringLiteral("auto");
    // The folder of the last file chosen since the program started.
    QString lastFolder_;
    int pendingRuns_ = 0;
    bool closed_ = false;
    bool workerAbandoned_ = false;
    bool stopping_ = false;
    bool aboutInstalled_ = false;
    // Whether the file being loaded has shown its texts yet.
    bool fileTextsShown_ = false;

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
};

}  // namespace vantrel
